/*
 * Passes the URL to FinderOpen with a callback that puts the fully encoded address in a notice;
 * the callback captures copies, so it does not depend on open()'s reference arguments staying
 * alive.
 */
#include "FenwardenApp/WebPage.hpp"

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/FinderOpen.hpp"

namespace kavri::WebPage {

void open(const QUrl& url, const QString& pageName) {
  FinderOpen::openWithDesktop(url, [url, pageName] { showAddress(url, pageName); });
}

AlertDialog* showAddress(const QUrl& url, const QString& pageName) {
  return ConfirmDialog::showPlainNotice(
      QStringLiteral("No web browser could open the %1").arg(pageName),
      QStringLiteral("Open this address in a web browser:\n%1").arg(url.toString(QUrl::FullyEncoded)));
}

}  // namespace kavri::WebPage
