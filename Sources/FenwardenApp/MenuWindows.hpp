// The windows and dialogs the status menu opens: one window per wizard kind,
// made on first use and kept for the life of the controller (closing only
// hides it; the next opening puts a fresh wizard into it), the folder panel
// for adding a drive, and the modal confirmations of removing a drive or its
// decoy and of the key-support help.
//
// The wizards' contents come from factories, so this controller knows no
// wizard class; each factory builds a new content widget for one opening.
// A content that is itself a window (a WizardWindow) is embedded as a plain
// child. Every modal run goes through `Parts::runAlert` and
// `Parts::runFolderPanel`, which tests replace with scripts.
//
// A drive's lock, whatever set it off, closes the windows that act on that
// drive (its decoy password, adding and removing its keys): what they would
// save needs the drive unlocked.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenApp/MenuWindow.hpp"
#include "FenwardenApp/StatusMenuActions.hpp"
#include "RegistryKit/VaultRegistry.hpp"

class QFileDialog;

namespace kavri {

class AlertDialog;

class MenuWindows : public QObject {
  Q_OBJECT

 public:
  using OnClose = std::function<void()>;
  // Each factory answers a new content widget; an empty factory leaves its
  // window unopened (logged).
  struct Views {
    std::function<QWidget*(OnClose onClose, std::function<bool()> isOpen)> makeCreate;
    std::function<QWidget*(VaultItemPtr item, OnClose onClose)> makeAddKey;
    std::function<QWidget*(VaultItemPtr item, OnClose onClose)> makeRemoveKey;
    std::function<QWidget*(VaultItemPtr item, bool changeMode, OnClose onClose)> makeDecoy;
    std::function<QWidget*(std::function<void()> onCreateVault, std::function<void()> onAddExisting,
                           OnClose onClose)>
        makeWelcome;
  };

  struct Parts {
    std::shared_ptr<VaultRegistry> registry;  // required
    Views views;
    // Whether the create wizard holds a drive made but not yet confirmed,
    // and throwing that drive away. Defaults: the registry's pending drive.
    std::function<bool()> createHoldsPendingDrive;
    std::function<void()> discardPending;
    // Runs an alert modally and answers its button code. Default: runModal.
    std::function<int(AlertDialog&)> runAlert;
    // Runs the prepared folder panel; answers the chosen folder, none when
    // cancelled. Default: the panel's own modal run.
    std::function<std::optional<std::filesystem::path>(QFileDialog&)> runFolderPanel;
    // Default: the desktop port's key-support page.
    std::function<void()> openKeySupportPage;
    // Default: the registry's removeDecoy.
    std::function<void(VaultItemPtr item, std::function<void(Outcome<void>)> done)> removeDecoy;
  };

  enum class Kind { create, addKey, removeKey, welcome, hidden };

  static inline const QString createTitle = QStringLiteral("Create KAVRI Drive");
  static inline const QString addKeyTitle = QStringLiteral("Add a backup key");
  static inline const QString removeKeyTitle = QStringLiteral("Remove a key");
  static inline const QString changeDecoyTitle = QStringLiteral("Change decoy password");
  static inline const QString createDecoyTitle = QStringLiteral("Create a decoy drive");
  static inline const QString welcomeTitle = QStringLiteral("Welcome to KAVRI");

  explicit MenuWindows(Parts parts, QObject* parent = nullptr);
  ~MenuWindows() override;

  void openCreate();
  void addExisting();
  void addKey(VaultItemPtr item);
  void removeKey(VaultItemPtr item);
  void createHidden(VaultItemPtr item, bool changeMode);
  void showWelcome();
  void confirmRemove(VaultItemPtr item);
  void confirmDelete(VaultItemPtr item);
  void confirmRemoveDecoy(VaultItemPtr item);
  void showKeySupport();

  // What a failed decoy removal says: a decoy set-up refusal in its own
  // words, any other error as every error is shown.
  static QString removeDecoyFailureText(const std::exception_ptr& error);

  // Points the status menu's window and dialog items here; each hook holds
  // this controller weakly. The update hooks are left as they are.
  void fillHooks(StatusMenuActions::Hooks& hooks);

  // The kind's window; null until first opened.
  MenuWindow* window(Kind kind) const;

 private:
  // `make` gets the content's onClose and answers the content, which
  // `made` then points at.
  void open(Kind kind, const QString& title, const std::function<QWidget*(OnClose)>& make,
            std::shared_ptr<QPointer<QWidget>> made = nullptr);
  OnClose closerFor(Kind kind, const std::shared_ptr<QPointer<QWidget>>& content);
  QPointer<MenuWindow>& field(Kind kind);
  bool createWindowAsks();
  void alert(const QString& message, const QString& informative);

  // Follows every drive's state; a drive that leaves its unlocked states
  // closes the windows opened for it.
  void watchDrives();
  void driveLocked(const std::string& vaultID);
  // The drive the kind's window was last opened for.
  std::string& driveOf(Kind kind);

  Parts parts_;
  Subscription drivesWatch_;
  std::vector<Subscription> stateWatches_;
  std::string addKeyDrive_;
  std::string removeKeyDrive_;
  std::string hiddenDrive_;
  std::string noDrive_;
  QPointer<MenuWindow> createWindow_;
  QPointer<MenuWindow> addKeyWindow_;
  QPointer<MenuWindow> removeKeyWindow_;
  QPointer<MenuWindow> welcomeWindow_;
  QPointer<MenuWindow> hiddenWindow_;
};

}  // namespace kavri
