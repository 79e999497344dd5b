// VaultItem: one registered drive as the user interface sees it. It owns the
// drive's coordinator and is the one place where the coordinator's reports
// become visible: it publishes each state, closes prompts, opens the file
// manager, asks for the placeholder volume, and turns each notice into a
// notification or, for an unlock the user started, a modal alert.
//
// Everything here runs on the registry's executor (the main thread); the
// coordinator's callbacks are carried over to it, notices before the state
// change that follows them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Observable.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "RegistryKit/CallbackBox.hpp"
#include "RegistryKit/PendingPIN.hpp"
#include "RegistryKit/UserInterfacePorts.hpp"
#include "VaultKit/VaultCoordinator.hpp"

namespace kavri {

class VaultItemOwner;

class VaultItem : public std::enable_shared_from_this<VaultItem> {
 public:
  static std::shared_ptr<VaultItem> create(VaultLayout folder, Header loaded, std::weak_ptr<VaultItemOwner> registry);
  ~VaultItem();
  VaultItem(const VaultItem&) = delete;
  VaultItem& operator=(const VaultItem&) = delete;

  const std::string id;
  const VaultLayout layout;
  // As loaded when the item was made; replaced only through adoptHeader.
  Header header;
  Observable<VaultState> state{VaultState::Locked{}};
  bool openInFinderOnUnlock = false;
  bool waitingForKey = false;
  bool pendingReadOnly = false;
  // The unlock waiting for a key repairs the drive (set with each wait).
  bool pendingRepair = false;

  const std::shared_ptr<VaultCoordinator>& coordinator() const noexcept { return coordinator_; }
  PendingPIN& pendingPIN() noexcept { return *pendingPIN_; }
  bool manualUnlock() const noexcept { return manualUnlock_; }
  const std::string& label() const noexcept { return header.label; }

  // The mount point's path while unlocked or in the grace period.
  std::optional<std::filesystem::path> mountPointURL() const;

  // The user's unlock from the menu; returns at once.
  void unlock(bool readOnly);
  // The user's unlock that repairs the drive's file system before mounting
  // it (for writing); returns at once.
  void repairDrive();
  // The unlock proper, for a drive whose key is plugged in; with `repair`,
  // its attach repairs the file system first.
  void beginUnlock(bool readOnly, bool repair = false);
  // The user's lock from the menu: at once, grace period or not; when
  // programs hold the drive, the user is asked before they are closed.
  void lock();
  // The recovery-phrase dialog; with `repair`, it says the phrase is for a
  // repair, and the unlock it leads to repairs.
  void promptRecoveryUnlock(bool repair = false);
  // Whether the words open this drive; answers on the main executor.
  void checkRecovery(SecureBytes phrase, std::function<void(bool)> answer) const;
  void unlockWithRecovery(const SecureBytes& phrase, bool repair = false);
  // The header just written for this drive (a key added or revoked), for the
  // item and its coordinator. A header of another drive is ignored.
  void adoptHeader(const Header& written);

 private:
  VaultItem(VaultLayout folder, Header loaded, std::weak_ptr<VaultItemOwner> registry);
  void build();
  void stateChanged(const VaultState& next);
  void report(const VaultNotice& notice);
  // An alert when the user started the unlock, a notification otherwise.
  void reportFailure(const FenwardenError& error, bool manual);
  void showPINBlocked();
  // The alert of an unlock that found the file system damaged, with the
  // repair as its first button.
  void offerRepair(AlertRequest alert);
  void startUnlock(bool readOnly, bool repair);
  void sendUnlockRequest(bool readOnly, bool withPIN, bool repair);

  const std::weak_ptr<VaultItemOwner> registry_;
  std::shared_ptr<VaultCoordinator> coordinator_;
  std::shared_ptr<PendingPIN> pendingPIN_ = std::make_shared<PendingPIN>();
  std::shared_ptr<CallbackBox> box_ = std::make_shared<CallbackBox>();
  bool manualUnlock_ = false;
};

}  // namespace kavri
