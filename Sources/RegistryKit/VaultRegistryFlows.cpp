// The registry's flow objects: how each is tied to the registry around it,
// and the registry's public face of each.
#include "RegistryKit/CreateFlow.hpp"
#include "RegistryKit/DecoyFlow.hpp"
#include "RegistryKit/KeysFlow.hpp"
#include "RegistryKit/PartitionLimitFlow.hpp"
#include "RegistryKit/PlaceholderFlow.hpp"
#include "RegistryKit/QuitFlow.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

void VaultRegistry::makeFlows() {
  const auto self = shared_from_this();
  const ContainerTools containerTools = tools();
  decoy_ = std::make_unique<DecoyFlow>(
      DecoyFlow::Parts{parts_.executor, parts_.volume, parts_.settings, parts_.ui, parts_.decoy, containerTools},
      DecoyFlow::Registry{
          .mount = decoyMount,
          .lastError = lastError,
          .quitting = [this] { return quitting(); },
          .drives = [this] { return vaults.get(); },
          .flag = [this](const char* prefix, const std::string& id) { return flag(prefix, id); },
          .ensurePlaceholder =
              [this](VaultItemPtr item, std::function<void()> done) {
                ensurePlaceholderAttached(std::move(item), std::move(done));
              },
          .makeWayForAttach = [this](std::function<void()> done) { makeWayForAttach(std::move(done)); },
          .enforceLimit =
              [this](VaultItemPtr item, MountPoint mount, bool interactive, std::function<void()> done) {
                enforceRealPartitionLimit(std::move(item), std::move(mount), interactive, std::move(done));
              },
      });
  decoy_->shareLifeOf(self);
  limit_ = std::make_unique<PartitionLimitFlow>(
      PartitionLimitFlow::Parts{parts_.executor, parts_.clock, parts_.volume, parts_.settings, parts_.ui.alerts,
                                containerTools},
      PartitionLimitFlow::Registry{
          .flag = [this](const char* prefix, const std::string& id) { return flag(prefix, id); },
          .markLimited = [this](const std::string& id) { markRealPartitionLimited(id); },
          .forgetPlaceholder = [this](std::function<void()> done) { forgetPlaceholder(std::move(done)); },
      });
  limit_->shareLifeOf(self);
  placeholder_ = std::make_unique<PlaceholderFlow>(
      parts_.executor, parts_.volume,
      PlaceholderFlow::Registry{
          .decoyOwnsName = [this] { return decoy_->ownsName(); },
          .decoyWrapper =
              [this] {
                const auto& session = decoy_->session();
                return session ? std::optional(session->wrapper) : std::nullopt;
              },
          .limited =
              [this](const VaultItem& item) {
                return flag(realPartitionLimitedKey, item.header.vaultID) && item.header.policy.requirePIN;
              },
          .attach = parts_.attachPlaceholder,
          .limitNewImage = containerTools.limitNewImage,
          .fixedMountPoint = containerTools.fixedMountPoint,
      });
  placeholder_->shareLifeOf(self);
  quit_ = std::make_unique<QuitFlow>(parts_.executor, parts_.clock, parts_.volume,
                                     QuitFlow::Registry{
                                         .drives = [this] { return vaults.get(); },
                                         .cancelAddKey = [this] { addKeyCancel(); },
                                         .cancelKeyOperations = parts_.cancelKeyOperations,
                                         .lockDecoy = [this](std::function<void()> done) { lockDecoy(std::move(done)); },
                                         .detachPlaceholder =
                                             [this](std::function<void()> done) { detachPlaceholder(std::move(done)); },
                                     });
  quit_->shareLifeOf(self);
  keys_ = std::make_unique<KeysFlow>(parts_.executor, parts_.clock,
                                     KeysFlow::Registry{
                                         .keyProvider = parts_.keyProvider,
                                         .pin = parts_.ui.pin,
                                         .decoyMatches = parts_.decoy.matches,
                                     });
  keys_->shareLifeOf(self);
  create_ = std::make_unique<CreateFlow>(parts_.executor, parts_.clock, parts_.volume,
                                         CreateFlow::Registry{
                                             .keyProvider = parts_.keyProvider,
                                             .pin = parts_.ui.pin,
                                             .driveHooks = [this] { return driveHooks(); },
                                             .registerDrive =
                                                 [this](VaultLayout layout, Header header) {
                                                   VaultItemPtr item = makeItem(std::move(layout), std::move(header));
                                                   addItem(item);
                                                   return item;
                                                 },
                                             .markLimited = [this](const std::string& id) { markRealPartitionLimited(id); },
                                             .clearLimitFlags = [this](const std::string& id) { clearPartitionLimitFlags(id); },
                                         });
  create_->shareLifeOf(self);
}

// --- The placeholder volume -------------------------------------------------

void VaultRegistry::ensurePlaceholderAttached(VaultItemPtr item, std::function<void()> done) {
  placeholder_->ensureAttached(std::move(item), std::move(done));
}

void VaultRegistry::detachPlaceholder(std::function<void()> done) { placeholder_->detach(std::move(done)); }

void VaultRegistry::makeWayForAttach(std::function<void()> done) { placeholder_->makeWayForAttach(std::move(done)); }

void VaultRegistry::forgetPlaceholder(std::function<void()> done) { placeholder_->forget(std::move(done)); }

std::optional<MountPoint> VaultRegistry::placeholderMount() const { return placeholder_->mount(); }

std::optional<std::filesystem::path> VaultRegistry::placeholderBundle() const { return placeholder_->bundle(); }

// --- Quitting ---------------------------------------------------------------

void VaultRegistry::lockAllForQuit(std::function<void()> done) { quit_->lockAll(std::move(done)); }

bool VaultRegistry::quitting() const noexcept { return quit_->quitting(); }

// --- A drive's keys ---------------------------------------------------------

void VaultRegistry::addKeyUnlock(VaultItemPtr item, std::function<void(Outcome<void>)> done) {
  keys_->unlock(std::move(item), std::move(done));
}

void VaultRegistry::addKeyEnroll(std::function<void(int)> onTouch, std::function<void(Outcome<void>)> done) {
  keys_->enroll(std::move(onTouch), std::move(done));
}

void VaultRegistry::addKeyCancel() { keys_->cancel(); }

bool VaultRegistry::addKeyRequirePIN() const noexcept { return keys_->requirePIN(); }

bool VaultRegistry::addKeyInProgress() const noexcept { return keys_->inProgress(); }

void VaultRegistry::revokeKey(VaultItemPtr item, std::string unlockerID, std::function<void(Outcome<void>)> done) {
  keys_->revoke(std::move(item), std::move(unlockerID), std::move(done));
}

// --- Creating a drive -------------------------------------------------------

void VaultRegistry::createVault(bool requirePIN, std::filesystem::path directory, std::function<void(int)> onTouch,
                                std::function<void(Outcome<CreatedVault>)> done) {
  create_->create(requirePIN, std::move(directory), std::move(onTouch), std::move(done));
}

void VaultRegistry::commitPendingCreate(CreateToken token) { create_->commit(token); }

void VaultRegistry::discardPendingCreate(CreateToken token) { create_->discardPending(token); }

void VaultRegistry::discardPendingCreate() { create_->discardPending(); }

void VaultRegistry::discardCreations() { create_->discardAll(); }

bool VaultRegistry::hasPendingCreate() const { return create_->hasPending(); }

bool VaultRegistry::holdsPendingCreate(CreateToken token) const { return create_->holdsPending(token); }

// --- The decoy drive --------------------------------------------------------

void VaultRegistry::tryUnlockDecoy(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer) {
  decoy_->tryUnlock(std::move(pin), std::move(item), std::move(answer));
}

void VaultRegistry::lockDecoy(std::function<void()> done) { decoy_->lock(std::move(done)); }

void VaultRegistry::setDecoyPassword(const SecureBytes& password, VaultItemPtr item,
                                     std::function<void(Outcome<void>)> done) {
  decoy_->setPassword(password, std::move(item), std::move(done));
}

void VaultRegistry::removeDecoy(VaultItemPtr item, std::function<void(Outcome<void>)> done) {
  decoy_->remove(std::move(item), std::move(done));
}

void VaultRegistry::provisionDecoy(VaultItemPtr item, std::string vaultID, std::function<void()> done) {
  decoy_->provision(std::move(item), std::move(vaultID), std::move(done));
}

const std::optional<VaultRegistry::DecoySession>& VaultRegistry::decoySession() const noexcept {
  return decoy_->session();
}

bool VaultRegistry::decoyOpening() const noexcept { return decoy_->opening(); }

// --- Limiting a drive in use ------------------------------------------------

void VaultRegistry::enforceRealPartitionLimit(VaultItemPtr item, MountPoint mountPoint, bool interactive,
                                              std::function<void()> done) {
  limit_->enforce(std::move(item), std::move(mountPoint), interactive, std::move(done));
}

std::set<std::string>& VaultRegistry::partitionResizeInProgress() noexcept { return limit_->resizing(); }

}  // namespace kavri
