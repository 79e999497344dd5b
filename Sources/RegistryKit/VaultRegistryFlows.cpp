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

namespace {

// A drive's flag in the settings, which the registry keeps to itself.
using Flag = std::function<bool(const char* prefix, const std::string& vaultID)>;

// The callbacks hold the registry by plain reference: the registry owns the flow, so a strong
// pointer kept here would tie the two in a cycle and neither would be freed. They are valid just
// as long as the registry lives.
std::unique_ptr<DecoyFlow> makeDecoyFlow(VaultRegistry& r, const VaultRegistry::ContainerTools& tools, Flag flag) {
  const auto& p = r.parts();
  // Parts is filled by position, so its order must match the struct. Registry is filled by name,
  // but the names must still follow their declaration order, and a callback left out compiles as
  // an empty std::function that throws std::bad_function_call when called.
  return std::make_unique<DecoyFlow>(
      DecoyFlow::Parts{p.executor, p.volume, p.settings, p.ui, p.decoy, tools},
      DecoyFlow::Registry{
          .mount = r.decoyMount,
          .lastError = r.lastError,
          .quitting = [&r] { return r.quitting(); },
          .drives = [&r] { return r.vaults.get(); },
          .flag = std::move(flag),
          .decoyPassword = [&r](const std::string& id) { return r.isDecoyPasswordConfigured(id); },
          .recordDecoyPassword =
              [&r](const std::string& id, std::optional<MountPoint> mount, bool set, std::function<void()> done) {
                r.recordDecoyPassword(id, std::move(mount), set, std::move(done));
              },
          .ensurePlaceholder =
              [&r](VaultItemPtr item, std::function<void()> done) {
                // Goes through the registry to placeholder_, which is not yet made when this flow
                // is built. The member is looked up when the callback runs, so the DecoyFlow
                // constructor must not call it; the same holds for the quit and limit callbacks.
                r.ensurePlaceholderAttached(std::move(item), std::move(done));
              },
          .makeWayForAttach = [&r](std::function<void()> done) { r.makeWayForAttach(std::move(done)); },
          .enforceLimit =
              [&r](VaultItemPtr item, MountPoint mount, bool interactive, std::function<void()> done) {
                r.enforceRealPartitionLimit(std::move(item), std::move(mount), interactive, std::move(done));
              },
      });
}

// Gets the alerts alone rather than the whole ui, and the clock, which the decoy flow is not
// given. The flag arrives as a callback, so a value changed in the settings after construction is
// seen at the next call.
std::unique_ptr<PartitionLimitFlow> makeLimitFlow(VaultRegistry& r, const VaultRegistry::ContainerTools& tools,
                                                  Flag flag) {
  const auto& p = r.parts();
  return std::make_unique<PartitionLimitFlow>(
      PartitionLimitFlow::Parts{p.executor, p.clock, p.volume, p.settings, p.ui.alerts, tools},
      PartitionLimitFlow::Registry{
          .flag = std::move(flag),
          .decoyPassword = [&r](const std::string& id) { return r.isDecoyPasswordConfigured(id); },
          .markLimited = [&r](const std::string& id) { r.markRealPartitionLimited(id); },
          .forgetPlaceholder = [&r](std::function<void()> done) { r.forgetPlaceholder(std::move(done)); },
      });
}

// Depends on the decoy flow object itself, not on the registry's member: both decoy callbacks keep
// a reference to it. Replacing decoy_ without rebuilding the placeholder flow would leave them
// dangling.
std::unique_ptr<PlaceholderFlow> makePlaceholderFlow(VaultRegistry& r, const DecoyFlow& decoy,
                                                     const VaultRegistry::ContainerTools& tools, Flag flag) {
  const auto& p = r.parts();
  return std::make_unique<PlaceholderFlow>(
      p.executor, p.volume,
      PlaceholderFlow::Registry{
          .decoyOwnsName = [&decoy] { return decoy.ownsName(); },
          .decoyWrapper =
              [&decoy] {
                const auto& session = decoy.session();
                // The wrapper is copied out, so the caller's value outlasts the session; with no
                // decoy session the answer is nullopt.
                return session ? std::optional(session->wrapper) : std::nullopt;
              },
          .limited =
              [flag = std::move(flag)](const VaultItem& item) {
                // Both halves are needed. A drive whose limited flag is set but whose policy asks
                // for no PIN gives true and false, hence false, and its placeholder is treated as
                // unlimited.
                return flag(VaultRegistry::realPartitionLimitedKey, item.header.vaultID) &&
                       item.header.policy.requirePIN;
              },
          .attach = p.attachPlaceholder,
          .limitNewImage = tools.limitNewImage,
          .fixedMountPoint = tools.fixedMountPoint,
      });
}

// The drives are fetched at each call, so ones added after construction are included. The two
// cancels take no callback, while locking the decoy and detaching the placeholder report through
// done, which the quit must wait for before it can count them finished.
std::unique_ptr<QuitFlow> makeQuitFlow(VaultRegistry& r) {
  const auto& p = r.parts();
  return std::make_unique<QuitFlow>(
      p.executor, p.clock, p.volume,
      QuitFlow::Registry{
          .drives = [&r] { return r.vaults.get(); },
          .cancelAddKey = [&r] { r.addKeyCancel(); },
          .cancelKeyOperations = p.cancelKeyOperations,
          .lockDecoy = [&r](std::function<void()> done) { r.lockDecoy(std::move(done)); },
          .detachPlaceholder = [&r](std::function<void()> done) { r.detachPlaceholder(std::move(done)); },
      });
}

// The registry is const here because this flow gets no callback into it, just three of its parts.
std::unique_ptr<KeysFlow> makeKeysFlow(const VaultRegistry& r) {
  const auto& p = r.parts();
  return std::make_unique<KeysFlow>(
      p.executor, p.clock,
      KeysFlow::Registry{.keyProvider = p.keyProvider, .pin = p.ui.pin, .decoyMatches = p.decoy.matches});
}

// The drive hooks come as a function, so they are built when the flow asks for them and not while
// makeFlows is still running.
std::unique_ptr<CreateFlow> makeCreateFlow(VaultRegistry& r, std::function<VaultRegistry::DriveHooks()> driveHooks) {
  const auto& p = r.parts();
  return std::make_unique<CreateFlow>(
      p.executor, p.clock, p.volume,
      CreateFlow::Registry{
          .keyProvider = p.keyProvider,
          .pin = p.ui.pin,
          .driveHooks = std::move(driveHooks),
          .registerDrive =
              [&r](VaultLayout layout, Header header) {
                VaultItemPtr item = r.makeItem(std::move(layout), std::move(header));
                // Passed without a move, since the same pointer is returned below; the caller thus
                // receives a drive the registry already lists.
                r.addItem(item);
                return item;
              },
          .markLimited = [&r](const std::string& id) { r.markRealPartitionLimited(id); },
          .clearLimitFlags = [&r](const std::string& id) { r.clearPartitionLimitFlags(id); },
      });
}

}  // namespace

// Must run before the public methods below are used, as they go through the flow pointers without
// a check. It cannot run from the constructor: shared_from_this throws std::bad_weak_ptr until a
// shared_ptr owns the registry.
void VaultRegistry::makeFlows() {
  // Taken once, with defaults in place of tools that were not supplied, so the decoy, limit and
  // placeholder flows work with the same set.
  const ContainerTools containerTools = tools();
  const Flag flagOf = [this](const char* prefix, const std::string& id) { return flag(prefix, id); };
  decoy_ = makeDecoyFlow(*this, containerTools, flagOf);
  limit_ = makeLimitFlow(*this, containerTools, flagOf);
  // Has to follow the making of decoy_, which is dereferenced here.
  placeholder_ = makePlaceholderFlow(*this, *decoy_, containerTools, flagOf);
  quit_ = makeQuitFlow(*this);
  keys_ = makeKeysFlow(*this);
  create_ = makeCreateFlow(*this, [this] { return driveHooks(); });
  const auto self = shared_from_this();
  decoy_->shareLifeOf(self);
  limit_->shareLifeOf(self);
  placeholder_->shareLifeOf(self);
  quit_->shareLifeOf(self);
  keys_->shareLifeOf(self);
  create_->shareLifeOf(self);
}

// --- The placeholder volume -------------------------------------------------

void VaultRegistry::ensurePlaceholderAttached(VaultItemPtr item, std::function<void()> done) {
  placeholder_->ensureAttached(std::move(item), std::move(done));
}

void VaultRegistry::detachPlaceholder(std::function<void()> done) { placeholder_->detach(std::move(done)); }

// The attach belongs in done: started as soon as this call returns, it could find the placeholder
// still at the mount point.
void VaultRegistry::makeWayForAttach(std::function<void()> done) { placeholder_->makeWayForAttach(std::move(done)); }

// Drops the image as well as the mount. An image is limited when it is created, so one made before
// its drive was marked limited would otherwise be reused with its old partition size.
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

// Names no drive: it continues with the one given to addKeyUnlock, which must have succeeded
// first.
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

// Reports no result, so a caller that must know whether the token is still held asks
// holdsPendingCreate.
void VaultRegistry::commitPendingCreate(CreateToken token) { create_->commit(token); }

void VaultRegistry::discardPendingCreate(CreateToken token) { create_->discardPending(token); }

void VaultRegistry::discardPendingCreate() { create_->discardPending(); }

void VaultRegistry::discardCreations() { create_->discardAll(); }

bool VaultRegistry::hasPendingCreate() const { return create_->hasPending(); }

bool VaultRegistry::holdsPendingCreate(CreateToken token) const { return create_->holdsPending(token); }

// --- The decoy drive --------------------------------------------------------

void VaultRegistry::tryUnlockDecoy(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer) {
  // The answer is a bare bool, so a caller cannot tell a failure from a PIN that did not match.
  decoy_->tryUnlock(std::move(pin), std::move(item), std::move(answer));
}

void VaultRegistry::lockDecoy(std::function<void()> done) { decoy_->lock(std::move(done)); }

// The password stays in the caller's buffer and is not copied here, unlike the PIN of
// tryUnlockDecoy, which is handed over.
void VaultRegistry::setDecoyPassword(const SecureBytes& password, VaultItemPtr item,
                                     std::function<void(Outcome<void>)> done) {
  decoy_->setPassword(password, std::move(item), std::move(done));
}

void VaultRegistry::removeDecoy(VaultItemPtr item, std::function<void(Outcome<void>)> done) {
  decoy_->remove(std::move(item), std::move(done));
}

// The callback carries no outcome, so a failure does not reach the caller through it.
void VaultRegistry::provisionDecoy(VaultItemPtr item, std::string vaultID, std::function<void()> done) {
  decoy_->provision(std::move(item), std::move(vaultID), std::move(done));
}

// A reference to the flow's own state, not a snapshot: look again after an asynchronous step,
// since the session may have ended.
const std::optional<VaultRegistry::DecoySession>& VaultRegistry::decoySession() const noexcept {
  return decoy_->session();
}

bool VaultRegistry::decoyOpening() const noexcept { return decoy_->opening(); }

// --- Limiting a drive in use ------------------------------------------------

void VaultRegistry::enforceRealPartitionLimit(VaultItemPtr item, MountPoint mountPoint, bool interactive,
                                              std::function<void()> done) {
  // The callback says only that the work is over. A limit that took hold shows in the settings:
  // markRealPartitionLimited sets the limited flag and removes the failed one.
  limit_->enforce(std::move(item), std::move(mountPoint), interactive, std::move(done));
}

}  // namespace kavri
