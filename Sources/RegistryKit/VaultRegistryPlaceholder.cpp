// The placeholder volume's share of the registry: which locked drive gets it
// and its removal before a real attach. Making the placeholder image itself
// is the placeholder code's (Parts::attachPlaceholder).
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

void VaultRegistry::ensurePlaceholderAttached(VaultItemPtr item, std::function<void()> done) {
  if (!done) done = [] {};
  if (decoyMount.get() || placeholderMount_ || !parts_.attachPlaceholder) return done();
  runBlocking(
      parts_.executor, [volume = parts_.volume, bundle = item->layout.containerURL()] { return volume->isAttached(bundle); },
      [weak = weak_from_this(), item, done = std::move(done)](Outcome<std::optional<MountPoint>> own) mutable {
        auto r = weak.lock();
        // Checked again: the answer took a while. A status that cannot be
        // read attaches nothing, as the drive's image may be there.
        if (!r || !own || own.value() || r->decoyMount.get() || r->placeholderMount_) return done();
        r->parts_.attachPlaceholder(item, [weak, done = std::move(done)](std::optional<MountPoint> mounted) {
          if (auto live = weak.lock(); live && mounted) {
            live->placeholderMount_ = mounted;
            Log::system("placeholder", "placeholder attached at " + mounted->path.string());
          }
          done();
        });
      });
}

void VaultRegistry::detachPlaceholder(std::function<void()> done) {
  if (!done) done = [] {};
  if (!placeholderMount_) return done();
  runBlocking(
      parts_.executor, [volume = parts_.volume, mounted = *placeholderMount_] { volume->detach(mounted, true); },
      [weak = weak_from_this(), done = std::move(done)](Outcome<void> detached) {
        if (auto r = weak.lock()) {
          if (!detached) Log::system("placeholder", "placeholder detach failed");
          r->placeholderMount_.reset();
        }
        done();
      });
}

}  // namespace kavri
