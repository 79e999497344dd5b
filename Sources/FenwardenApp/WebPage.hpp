// Opens a web page of ours in the desktop's browser (through xdg-open, whose
// exit status says whether a handler took it). Where no browser opens it, a
// window shows the page's address, selectable, so the user can still get
// there instead of nothing happening.
#pragma once

#include <QString>
#include <QUrl>

namespace kavri {

class AlertDialog;

namespace WebPage {

void open(const QUrl& url, const QString& pageName);
// The window with the address (modeless, deleted when closed).
AlertDialog* showAddress(const QUrl& url, const QString& pageName);

}  // namespace WebPage
}  // namespace kavri
