// Closing a decoy drive: its volume comes off, the bands it created while it
// was open move into free slots of the real image, the control block is
// resealed with the longer band list, and the wrapper goes. An image that is
// still attached after the forced detach is left exactly as it is: moving
// bands out from under a mounted file system would damage it.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

// The control block resealed with the new band list; the token unchanged.
void resealControlBlock(const VaultRegistry::DecoySession& session, const std::vector<std::int64_t>& indices) {
  const SparsebundleLayout layout = DecoyVaultStore::readLayout(session.bundle);
  const auto block = DecoyVaultStore::readControlBlock(session.bundle, session.start);
  DecoyVault::Control control = DecoyVault::openControlBlock(block, session.key, session.vaultID);
  const auto token = DecoyVaultStore::readEncryptedToken(session.bundle, session.start,
                                                         DecoyVaultStore::sealedTokenLength);
  control.bandIndices = indices;
  const auto sealed = DecoyVault::sealControlBlock(control, session.key, session.vaultID);
  control.containerPassphrase.zeroize();
  DecoyVaultStore::writeControlBand(session.bundle, session.start, layout.bandSize, sealed, token);
}

}  // namespace

void VaultRegistry::closeDecoy(DecoySession session, MountPoint mount, std::function<void(bool closed)> done) {
  const bool allowOverwrite = flag(realPartitionLimitedKey, session.vaultID);
  struct Closed {
    bool detached = false;
    bool overflowed = false;
  };
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, session, mount, allowOverwrite]() {
        Closed closed;
        try {
          volume->detach(mount, true);
        } catch (...) {
          // Gone all the same (ejected from outside, say) is fine; still
          // attached, or unknown, keeps everything in place.
          bool attached = true;
          try {
            attached = volume->isAttached(session.wrapper).has_value();
          } catch (...) {
          }
          if (attached) {
            Log::system("detach", "decoy lock: the decoy volume is still attached; nothing moved");
            return closed;
          }
        }
        closed.detached = true;
        std::vector<std::int64_t> inUse = session.indices;
        try {
          const auto re = DecoyVaultStore::reabsorbNewBands(session.wrapper, session.bundle, session.start,
                                                            session.indices, DecoyVault::reservedBands, allowOverwrite);
          inUse = re.indices;
          closed.overflowed = re.overflowed;
        } catch (...) {
        }
        if (inUse.size() != session.indices.size()) {
          try {
            resealControlBlock(session, inUse);
          } catch (...) {
            Log::system("detach", "decoy lock: the control block could not be resealed");
          }
        }
        DecoyVaultStore::teardown(session.wrapper, session.bundle, session.start,
                                  static_cast<std::int64_t>(inUse.size()), session.restoreMTime);
        return closed;
      },
      [weak = weak_from_this(), session, done = std::move(done)](Outcome<Closed> closed) {
        auto r = weak.lock();
        if (!r) return;
        if (!closed || !closed.value().detached) {
          r->lastError.set(std::string(decoyBusyText));
          return done(false);
        }
        if (closed.value().overflowed) r->lastError.set(std::string(decoyFullText));
        session.key.zeroize();
        done(true);
      });
}

}  // namespace kavri
