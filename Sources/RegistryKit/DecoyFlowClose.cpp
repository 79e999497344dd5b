// Closing a decoy drive: its volume comes off, the bands it created while it
// was open move into free slots of the real image, the control block is
// resealed with the longer band list, and only then the wrapper goes. An
// image that is still attached after the forced detach is left exactly as it
// is: moving bands out from under a mounted file system would damage it.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/DecoyFlow.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "VolumeKit/FileOps.hpp"

namespace kavri {

namespace {

// The control block resealed with the new band list; the token unchanged.
void resealControlBlock(const DecoyFlow::Session& session, const std::vector<std::int64_t>& indices) {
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

// Whether the host's file system has room for a new control band, which is
// written beside the old one before it takes its place; a decoy that made no
// band of its own so far needs none.
bool roomForControlBand(const DecoyFlow::Session& session) {
  bool made = false;
  std::error_code error;
  for (const auto& band : std::filesystem::directory_iterator(session.wrapper / "bands", error)) {
    struct stat status {};
    if (::lstat(band.path().c_str(), &status) == 0 && status.st_nlink == 1) made = true;
  }
  if (!made) return true;
  struct statvfs space {};
  if (::statvfs((session.bundle / "bands").c_str(), &space) != 0) return true;
  const auto layout = DecoyVaultStore::readLayout(session.bundle);
  return static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize) >= layout.bandSize;
}

// Puts the bands moved into slots from `from` on back into the wrapper, as
// the decoy image left them.
void returnBands(const DecoyFlow::Session& session, const std::vector<std::int64_t>& inUse, std::size_t from) {
  for (std::size_t k = from; k < inUse.size(); ++k) {
    const auto slot = session.start + 1 + static_cast<std::int64_t>(k);
    FileOps::moveFile(DecoyVaultStore::bandPath(session.bundle, slot), DecoyVaultStore::bandPath(session.wrapper, inUse[k]));
  }
}

struct Closed {
  bool detached = false;
  bool overflowed = false;
  // The decoy's new bands could not be recorded (no room on the host's disk
  // for them, or a band or the band list could not be written): none stays
  // moved and nothing was torn down.
  bool diskFull = false;
};

// The bands moved into slots go back where the decoy image has them and the
// wrapper stays: a later lock records them.
Closed keepBands(const DecoyFlow::Session& session, const std::vector<std::int64_t>& inUse, Closed closed) {
  returnBands(session, inUse, session.indices.size());
  closed.diskFull = true;
  return closed;
}

// Blocks: the volume off, the new bands into the slots, the control block
// resealed and the wrapper gone, each only once the one before succeeded.
Closed closeNow(VolumeManager& volume, const DecoyFlow::Session& session, const MountPoint& mount,
                bool allowOverwrite) {
  Closed closed;
  // The new band list has to be written before anything is torn down,
  // or what the decoy holds is lost; without room for it the decoy
  // stays open as it is. None of the ways out below is logged: any
  // line about them would tell that a decoy was open.
  if (!roomForControlBand(session)) {
    closed.diskFull = true;
    return closed;
  }
  try {
    volume.detach(mount, true);
  } catch (...) {
    // Gone all the same (ejected from outside, say) is fine; still
    // attached, or unknown, keeps everything in place.
    bool attached = true;
    try {
      attached = volume.isAttached(session.wrapper).has_value();
    } catch (...) {
    }
    if (attached) {
      return closed;
    }
  }
  closed.detached = true;
  std::vector<std::int64_t> inUse = session.indices;
  // Thrown before anything moved, the wrapper may still hold bands no list
  // names yet: it stays all the same.
  bool interrupted = true;
  try {
    const auto re = DecoyVaultStore::reabsorbNewBands(session.wrapper, session.bundle, session.start,
                                                      session.indices, DecoyVault::reservedBands, allowOverwrite);
    inUse = re.indices;
    closed.overflowed = re.overflowed;
    interrupted = re.interrupted;
  } catch (...) {
  }
  if (interrupted) return keepBands(session, inUse, closed);
  if (inUse.size() != session.indices.size()) {
    try {
      resealControlBlock(session, inUse);
    } catch (...) {
      return keepBands(session, inUse, closed);
    }
  }
  DecoyVaultStore::teardown(session.wrapper, session.bundle, session.start,
                            static_cast<std::int64_t>(inUse.size()), session.restoreMTime);
  return closed;
}

}  // namespace

void DecoyFlow::close(Session session, MountPoint mount, std::function<void(std::optional<FenwardenError>)> done) {
  const bool allowOverwrite = registry_.flag(RegistryTypes::realPartitionLimitedKey, session.vaultID);
  std::string label = "KAVRI Drive";
  for (const auto& item : registry_.drives()) {
    if (item->id == session.vaultID) label = item->label();
  }
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, session, mount, allowOverwrite, main = WeakExecutor(parts_.executor),
       notifier = parts_.ui.notifier, label] {
        // Told as the drive's own lock tells it, under the drive's name.
        const ProcessRunner::ServiceWaitScope scope([main, notifier, label](int secondsLeft) {
          postIfAlive(main, [notifier, label, secondsLeft] {
            notifier->post(VaultNotice::WaitingForDiskService{true, secondsLeft}, label);
          });
        });
        return closeNow(*volume, session, mount, allowOverwrite);
      },
      [weak = weakSelf(), session, done = std::move(done)](Outcome<Closed> closed) {
        auto self = weak.lock();
        if (!self) return;
        auto& lastError = self->registry_.lastError;
        if (closed && closed.value().diskFull) {
          lastError.set(std::string(RegistryTypes::decoyDiskFullText));
          return done(FenwardenError::syncFailed(false, {}, true));
        }
        if (!closed || !closed.value().detached) {
          lastError.set(std::string(RegistryTypes::decoyBusyText));
          return done(FenwardenError::volumeBusy());
        }
        if (closed.value().overflowed) lastError.set(std::string(RegistryTypes::decoyFullText));
        session.key.zeroize();
        done(std::nullopt);
      });
}

// The notice a drive's failed lock gives, under the label of the drive whose
// password opened it: nothing in it tells it apart from that drive. At quit
// the guard ejects what stays open, and what the drive holds since it was
// opened cannot be recorded without room on the disk: the user is told so
// rather than finding it gone.
void DecoyFlow::tellNotLocked(const std::string& vaultID, const FenwardenError& why) {
  std::string label = "KAVRI Drive";
  for (const auto& item : registry_.drives()) {
    if (item->id == vaultID) label = item->label();
  }
  if (registry_.quitting() && why.is(FenwardenError::Code::syncFailed)) {
    parts_.ui.notifier->post(VaultNotice::ChangesLost{}, label);
  } else {
    parts_.ui.notifier->post(VaultNotice::StaysUnlocked{why}, label);
  }
}

}  // namespace kavri
