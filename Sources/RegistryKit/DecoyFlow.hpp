// DecoyFlow: the decoy drive. It checks a typed PIN against the decoy
// password, opens the decoy in place of the real drive, closes it again, and
// makes, changes and removes it; its operations run one at a time. It holds
// the open decoy's session and the state of an opening and a closing under
// way; what the registry publishes about it (its mount point, the last error)
// stays the registry's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Observable.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "RegistryKit/RegistryFlow.hpp"
#include "RegistryKit/RegistryTypes.hpp"

namespace kavri {

class DecoyFlow : public RegistryFlow<DecoyFlow> {
 public:
  using Session = RegistryTypes::DecoySession;
  using Done = std::function<void(Outcome<void>)>;

  // What the decoy drive asks of the registry around it; main executor.
  struct Registry {
    // The registry's published decoy mount point and last error.
    Observable<std::optional<MountPoint>>& mount;
    Observable<std::optional<std::string>>& lastError;
    std::function<bool()> quitting;
    std::function<std::vector<VaultItemPtr>()> drives;
    // A drive's flag in the settings: the prefix and the drive's id.
    std::function<bool(const char* prefix, const std::string& vaultID)> flag;
    // Whether the user set a decoy password for the drive, and recording it
    // (in the real drive, when `mount` is given).
    std::function<bool(const std::string& vaultID)> decoyPassword;
    std::function<void(const std::string& vaultID, std::optional<MountPoint> mount, bool set,
                       std::function<void()> done)>
        recordDecoyPassword;
    std::function<void(VaultItemPtr item, std::function<void()> done)> ensurePlaceholder;
    std::function<void(std::function<void()> done)> makeWayForAttach;
    std::function<void(VaultItemPtr item, MountPoint mount, bool interactive, std::function<void()> done)>
        enforceLimit;
  };
  // The registry's parts the decoy drive works with.
  struct Parts {
    ExecutorPtr executor;
    VolumeManagerPtr volume;
    std::shared_ptr<SettingsStore> settings;
    UserInterface ui;
    RegistryTypes::DecoyHooks hooks;
    RegistryTypes::ContainerTools tools;
  };

  DecoyFlow(Parts parts, Registry registry);

  // VaultRegistry's decoy operations of the same names.
  void tryUnlock(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer);
  void lock(std::function<void()> done);
  void setPassword(const SecureBytes& password, VaultItemPtr item, Done done);
  void remove(VaultItemPtr item, Done done);
  void provision(VaultItemPtr item, std::string vaultID, std::function<void()> done);
  const std::optional<Session>& session() const noexcept { return session_; }
  bool opening() const noexcept { return opening_.has_value(); }
  // A decoy drive is open or on its way: it owns the name "KAVRI".
  bool ownsName() const { return registry_.mount.get().has_value() || opening_.has_value(); }

 private:
  struct Opened;
  // What opens a decoy: its password, or the control-block key already
  // derived from it.
  struct Secret {
    SecureBytes bytes;
    bool isKey = false;
  };
  struct Attached;

  // DecoyFlow.cpp: the PIN check, the lock and the gate.
  void openMatched(std::shared_ptr<SecureBytes> key, VaultItemPtr item, std::function<void(bool)> answer);
  void openInFlight(const std::shared_ptr<SecureBytes>& key, VaultItemPtr item, std::function<void(bool)> answer,
                    std::function<void()> release);
  void closed(const std::string& vaultID, std::optional<FenwardenError> failure);
  // After a close (or a lock that found nothing to close): the waiting lock
  // callers go on, and the first drive gets its placeholder back.
  void runLocked();
  // Runs `op` when no other decoy set, removal, provisioning or opening is
  // under way; `op` calls its argument once when it is done.
  void inFlight(std::function<void(std::function<void()> release)> op);
  void releaseFlight();

  // DecoyFlowOpen.cpp
  void open(Secret secret, VaultItemPtr item, bool blink, Done done);
  void regionOpened(std::shared_ptr<Opened> opened, bool blink, Done done);
  void detachReal(std::shared_ptr<Opened> opened, Done done);
  void settleReal(const std::string& vaultID, std::function<void()> next);
  void attachWrapper(std::shared_ptr<Opened> opened, Done done);
  static Attached attachNow(const Opened& opened, VolumeManager& volume,
                            const std::function<ContainerLimit::Extent(const std::string&, std::int64_t)>& enforce);
  void publish(std::shared_ptr<Opened> opened, Session session, MountPoint mount, Done done);
  void finishOpening();
  static std::shared_ptr<Opened> openRegion(const Secret& secret, const VaultLayout& layout);

  // DecoyFlowClose.cpp: closes `session` mounted at `mount`; `done` gets
  // nothing once it is closed, else why it is still attached with nothing
  // moved: syncFailed when the host's disk has no room to record what it
  // holds, volumeBusy when it stays in use.
  void close(Session session, MountPoint mount, std::function<void(std::optional<FenwardenError>)> done);
  // Tells the user, in the words of any drive, that the open drive of
  // vaultID could not be locked, or at quit that its latest changes are lost.
  void tellNotLocked(const std::string& vaultID, const FenwardenError& why);

  // DecoyFlowSetup.cpp
  void passwordRewritten(std::shared_ptr<SecureBytes> secret, VaultItemPtr item, Done finish);
  void rewrite(const SecureBytes* password, VaultItemPtr item, Done done);
  void prepareRewrite(VaultItemPtr item, Header header, Done done);
  void checkRegion(VaultItemPtr item, std::string vaultID, Done done);
  void rebuild(SecureBytes password, VaultItemPtr item, std::string vaultID, Done done);

  Parts parts_;
  Registry registry_;
  std::optional<Session> session_;
  std::optional<std::string> opening_;  // the drive whose decoy is being opened
  bool lockPending_ = false;            // a lock arrived while it was being opened
  bool closing_ = false;
  std::vector<std::function<void()>> lockWaiters_;
  bool flightBusy_ = false;
  std::vector<std::function<void(std::function<void()>)>> flightQueue_;
};

}  // namespace kavri
