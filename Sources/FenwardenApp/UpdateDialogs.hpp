// What "Check for updates…" and the menu's update item do, and the alerts
// that tell the user how a check or a download ended. The update service
// does the work; these only choose by its phase and report its answers.
//
// A check or a download outlives the menu action that started it: its alert
// comes when it ends, whatever the user did meanwhile. The alerts and the
// file manager are ports, so tests record them instead of running windows.
#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/StatusMenuActions.hpp"
#include "UpdateKit/UpdateTypes.hpp"

namespace kavri {

class UpdateService;

class UpdateDialogs : public std::enable_shared_from_this<UpdateDialogs> {
 public:
  enum class AlertKind {
    plain,     // message, informative text, the buttons in order
    upToDate,  // the larger-titled alert whose one row is `informative`; Escape answers OK
    error,     // the product's error alert (title, message, "OK")
  };
  struct Alert {
    AlertKind kind = AlertKind::plain;
    QString message;
    QString informative;
    QStringList buttons;
    bool operator==(const Alert&) const = default;
  };
  struct Ports {
    // Runs the alert modally; answers the index of the button that ended it,
    // -1 for none. Default: the window of makeAlert().
    std::function<int(const Alert&)> present;
    // Shows the file selected in the file manager. Default:
    // revealInFileManager().
    std::function<void(const std::filesystem::path&)> reveal;
  };

  static std::shared_ptr<UpdateDialogs> create(std::shared_ptr<UpdateService> service, Ports ports = {});

  // "Check for updates…": the downloaded file when there is one, a notice
  // while a download runs, else a check and its answer.
  void checkForUpdatesNow();
  // "Download update %@" and the question's "Download" button.
  void startUpdateDownload();
  // "Show downloaded update %@"; downloads again when the file has gone.
  void showDownloadedUpdate();

  // Hands these three to the status menu's actions.
  void hookInto(StatusMenuActions::Hooks& hooks);

  // The window the default port runs for `alert`, built but not run.
  static std::unique_ptr<AlertDialog> makeAlert(const Alert& alert);
  static void revealInFileManager(const std::filesystem::path& file);

 private:
  UpdateDialogs(std::shared_ptr<UpdateService> service, Ports ports);

  QString currentText() const;
  QString latestText() const;
  void checkEnded(CheckOutcome outcome, const QString& current);

  std::shared_ptr<UpdateService> service_;
  Ports ports_;
};

}  // namespace kavri
