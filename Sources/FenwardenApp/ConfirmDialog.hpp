// The product's standard alerts: a destructive confirmation, an error
// message, the darkened default button, styled text rows for an alert's
// accessory view, a larger alert title, and the key-support web page.
#pragma once

#include <QString>
#include <QUrl>

#include <memory>
#include <utility>
#include <vector>

#include "FenwardenApp/AlertDialog.hpp"

namespace kavri::ConfirmDialog {

enum class Style { heading, body, note, bold };
using Row = std::pair<Style, QString>;

// True only when the confirm button ended the run (not Cancel, Escape or an
// abort).
bool confirmDestructive(const QString& title, const QString& message, const QString& confirmTitle);
void error(const QString& title, const QString& message);

// The two alerts above, built but not run (tests and callers that need the
// window itself).
std::unique_ptr<AlertDialog> makeConfirmDestructive(const QString& title, const QString& message,
                                                    const QString& confirmTitle);
std::unique_ptr<AlertDialog> makeError(const QString& title, const QString& message);

// A plain alert: message, informative text and one "OK" button, darkened.
std::unique_ptr<AlertDialog> makePlainAlert(const QString& message, const QString& informative);
// The same alert shown without blocking anything else (the menu and the
// drives stay usable), its text selectable for copying; deleted when closed.
AlertDialog* showPlainNotice(const QString& message, const QString& informative);

// The first button gets the brand's on-accent title colour on the accent
// fill the desktop would give a default button; an alert without buttons is
// left alone.
void darkenDefaultButton(AlertDialog& alert);

// A column of wrapping labels `width` pixels wide: heading and bold rows
// bold 14 px, body 14 px, note at the alert note size in the secondary text
// colour; 2 px after a heading followed by body, 10 px after every other row.
QWidget* richText(const std::vector<Row>& rows, int width);

// The alert's title bold at 16 px.
void enlargeTitle(AlertDialog& alert);

// An alert of the rich form other windows compose: message, no informative
// text, the rows as accessory, the buttons in order (the second answers
// Escape), the darkened default button and the larger title.
std::unique_ptr<AlertDialog> makeRichAlert(const QString& message, AlertDialog::Style style,
                                           const std::vector<Row>& rows, int width,
                                           const std::vector<QString>& buttons);

// The maker's key-management page, a setting of the build.
QUrl keySupportURL();

}  // namespace kavri::ConfirmDialog
