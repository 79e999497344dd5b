// The registry's flow objects: how each is tied to the registry around it,
// and the registry's public face of each.
#include "RegistryKit/PlaceholderFlow.hpp"
#include "RegistryKit/QuitFlow.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

void VaultRegistry::makeFlows() {
  const auto self = shared_from_this();
  const ContainerTools containerTools = tools();
  placeholder_ = std::make_unique<PlaceholderFlow>(
      parts_.executor, parts_.volume,
      PlaceholderFlow::Registry{
          .decoyOwnsName = [this] { return decoyMount.get().has_value() || decoyOpening_.has_value(); },
          .decoyWrapper = [this] { return decoySession_ ? std::optional(decoySession_->wrapper) : std::nullopt; },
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

}  // namespace kavri
