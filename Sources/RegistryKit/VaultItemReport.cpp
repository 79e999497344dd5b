// What the user sees of each notice: a notification, or, for an unlock the
// user started, a modal alert. A cancelled unlock is never shown.
#include <filesystem>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultItemOwner.hpp"

namespace kavri {

namespace {

constexpr const char* unlockFailedTitle = "Unlock failed";

}  // namespace

void VaultItem::report(const VaultNotice& notice) {
  auto registry = registry_.lock();
  if (!registry) return;
  const UserInterface& ui = registry->parts().ui;
  if (const auto* failed = notice.as<VaultNotice::UnlockFailed>()) {
    const bool manual = std::exchange(manualUnlock_, false);
    if (failed->error.is(FenwardenError::Code::cancelled)) return;
    if (manual && failed->error.is(FenwardenError::Code::pinBlocked)) return showPINBlocked();
    return reportFailure(failed->error, manual);
  }
  if (const auto* stuck = notice.as<VaultNotice::LockStuck>()) {
    ui.notifier->post(notice, label());
    ui.lockStuck->present(id, label(), stuck->mountPoint.path.string(), stuck->holders,
                          [weak = weak_from_this()] {
                            if (auto self = weak.lock()) self->coordinator_->send(VaultEvent::LockRetryRequested{});
                          });
    return;
  }
  if (const auto* question = notice.as<VaultNotice::LockQuestion>()) {
    ui.lockStuck->ask(id, label(), question->holders, [weak = weak_from_this()](bool closeAndLock) {
      auto self = weak.lock();
      // Only the lock that asked is answered: a drive that left it since
      // (locked, or kept unlocked) must not be locked by force by a late yes.
      if (!self || !self->state.get().is<VaultState::Detaching>()) return;
      // Answered for the question that is up: a lock that ended meanwhile
      // dismissed it, and the coordinator ignores an answer that comes late.
      self->coordinator_->send(closeAndLock ? VaultEvent(VaultEvent::LockNow{}) : VaultEvent(VaultEvent::LockDeclined{}));
    });
    return;
  }
  if (notice.is<VaultNotice::Unlocked>() || notice.is<VaultNotice::Relocked>()) manualUnlock_ = false;
  ui.notifier->post(notice, label());
}

// A drive folder renamed or deleted while registered fails in the disk tool
// or the header read, whose own text says nothing of the cause: the folder
// is looked for (off the main thread) before the failure is worded, for an
// unlock the user started and an automatic one alike.
void VaultItem::reportFailure(const FenwardenError& error, bool manual) {
  auto registry = registry_.lock();
  if (!registry) return;
  const auto tell = [weak = registry_, item = weak_from_this(), error, manual, label = label(),
                     root = layout.root.string()](bool gone) {
    auto r = weak.lock();
    if (!r) return;
    if (!manual) {
      return r->parts().ui.notifier->post(VaultNotice::UnlockFailed{error, gone ? root : std::string()}, label);
    }
    AlertRequest alert;
    alert.title = unlockFailedTitle;
    alert.message = gone ? UserFacingMessage::folderMissing(root) : UserFacingMessage::text(error);
    if (!gone && error.is(FenwardenError::Code::fileSystemDamaged))
      if (auto self = item.lock()) return self->offerRepair(std::move(alert));
    r->parts().ui.alerts->present(std::move(alert), [](std::size_t) {});
  };
  if (!error.is(FenwardenError::Code::hdiutilFailure) && !error.is(FenwardenError::Code::headerCorrupt)) {
    return tell(false);
  }
  runBlocking(
      registry->parts().executor,
      [root = layout.root] {
        std::error_code ignored;
        return std::filesystem::symlink_status(root, ignored).type() == std::filesystem::file_type::not_found;
      },
      [tell](Outcome<bool> gone) { tell(gone && gone.value()); });
}

// The repair is the user's choice: it writes to the drive, and what the
// check cannot mend it may drop.
void VaultItem::offerRepair(AlertRequest alert) {
  auto registry = registry_.lock();
  if (!registry) return;
  alert.warning = true;
  alert.buttons = {"Repair KAVRI Drive", "Not now"};
  alert.escapeButton = 1;
  registry->parts().ui.alerts->present(std::move(alert), [weak = weak_from_this()](std::size_t button) {
    if (auto self = weak.lock(); self && button == 0) self->repairDrive();
  });
}

void VaultItem::showPINBlocked() {
  auto registry = registry_.lock();
  if (!registry) return;
  AlertRequest alert;
  alert.title = unlockFailedTitle;
  alert.warning = true;
  alert.largeTitle = true;
  alert.rows = {{AlertRow::Style::bold, "The PIN on this KAVRI Key is locked."},
                {AlertRow::Style::body,
                 "To access this KAVRI Drive, use your backup key or recovery phrase. You can also reset this KAVRI "
                 "Key and register it again later."}};
  alert.rowsWidth = 340;
  alert.buttons = {"Unlock with recovery phrase", "Not now", "Reset this key"};
  alert.escapeButton = 1;
  registry->parts().ui.alerts->present(std::move(alert), [weak = weak_from_this()](std::size_t button) {
    auto self = weak.lock();
    if (!self) return;
    if (button == 0) return self->promptRecoveryUnlock();
    if (button == 2) {
      if (auto r = self->registry_.lock()) r->parts().ui.desktop->openKeySupportPage();
    }
  });
}

}  // namespace kavri
