// Quitting: every drive image of the application comes off the system,
// directly through the volume manager and without the coordinators (no
// grace period, notice or retry). What stays busy is left to the guard.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

void VaultRegistry::lockAllForQuit(std::function<void()> done) {
  lockDecoy([weak = weak_from_this(), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return done();
    // Locking the decoy may have put the placeholder back; it goes too.
    self->detachPlaceholder([weak, done = std::move(done)]() mutable {
      auto r = weak.lock();
      if (!r) return done();
      std::vector<std::filesystem::path> bundles;
      for (const auto& item : r->vaults.get()) bundles.push_back(item->layout.containerURL());
      // One drive after the other, in list order: a normal detach, and a
      // forced one when that fails. A drive whose status cannot be read is
      // skipped; every failure is left to the guard.
      runBlocking(
          r->parts_.executor,
          [volume = r->parts_.volume, bundles] {
            for (const auto& bundle : bundles) {
              std::optional<MountPoint> mounted;
              try {
                mounted = volume->isAttached(bundle);
              } catch (...) {
                continue;
              }
              if (!mounted) continue;
              try {
                volume->detach(*mounted, false);
              } catch (...) {
                try {
                  volume->detach(*mounted, true);
                } catch (...) {
                }
              }
            }
          },
          [done = std::move(done)](Outcome<void>) { done(); });
    });
  });
}

}  // namespace kavri
