// The update service: tells the user when a newer release is published,
// downloads its installer into the Downloads folder on request and checks it.
// It never installs anything; the user opens the checked package.
//
// Everything here runs on the one executor it is given (the application's
// main thread); transfers, hashing and dpkg-deb run through runBlocking and
// come back to it before they touch the published state. The status menu
// observes `phase()` and reads the other published values; the update
// dialogs call check(), download() and forgetDownload() and get their
// answers posted back on the same executor.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Observable.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "FenwardenCore/UpdateManifest.hpp"
#include "UpdateKit/InstallerDownload.hpp"
#include "UpdateKit/SystemRelease.hpp"
#include "UpdateKit/Transfer.hpp"
#include "UpdateKit/UpdateBuild.hpp"
#include "UpdateKit/UpdateTypes.hpp"

namespace kavri {

// What the service would otherwise take from the build and the system; tests
// replace parts of it. The defaults are production's.
struct UpdateServiceConfig {
  std::string manifestURL = UpdateBuild::manifestURL();
  std::vector<std::string> publicKeys = UpdateManifest::builtInPublicKeys();
  std::optional<UpdateVersion> runningVersion = UpdateBuild::runningVersion();
  TransferSettings transfer;
  std::filesystem::path releaseFile = SystemRelease::debianVersionFile;
  InstallerDownload::Setup installer{&defaultDownloadsDirectory, UpdateBuild::packageIdentity()};

  static std::filesystem::path defaultDownloadsDirectory();
};

class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  using Phase = UpdatePhase;
  using CheckDone = std::function<void(CheckOutcome)>;
  using DownloadDone = std::function<void(std::optional<DownloadFailure>)>;

  // The settings key of the user's switch; missing reads as off.
  static constexpr const char* autoCheckKey = "autoCheckUpdates";
  static constexpr std::chrono::seconds firstCheckDelay{120};
  static constexpr std::chrono::seconds checkInterval{86400};
  static constexpr std::size_t maxSmallFetchBytes = 65536;
  // The low-speed limit only ends a transfer that goes idle; a server that
  // drips a byte now and then would hold it for hours. These cap the whole.
  static constexpr std::chrono::seconds checkTimeLimit{60};
  // Five minutes, plus the time the installer takes at 32 KiB a second (a
  // 256 kbit/s line): about half an hour for 50 MB, nine hours at the 1 GiB
  // the manifest allows.
  static Duration downloadTimeLimit(std::int64_t installerBytes);
  // The highest version a signed manifest has announced, as its text. An
  // old manifest is still validly signed, so one played back later would
  // withdraw or roll back the offer; a manifest below this is not believed.
  static constexpr const char* highestAnnouncedKey = "updateHighestAnnouncedVersion";

  static std::shared_ptr<UpdateService> create(ExecutorPtr executor, ClockPtr clock,
                                               std::shared_ptr<SettingsStore> settings,
                                               UpdateServiceConfig config = {});
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Published state. Only the service sets these; `latest` is empty exactly
  // when the phase is none, `downloadedFile` is set exactly in ready, and
  // `percent` is 0 outside downloading.
  Observable<Phase>& phase() noexcept { return phase_; }
  Observable<std::optional<UpdateInfo>>& latest() noexcept { return latest_; }
  Observable<int>& percent() noexcept { return percent_; }
  Observable<std::optional<std::filesystem::path>>& downloadedFile() noexcept { return downloadedFile_; }

  // The running program's version; none when the build's text is not three numbers.
  const std::optional<UpdateVersion>& current() const noexcept { return config_.runningVersion; }

  // Whether this build can check at all: one without update keys can verify
  // no manifest, so it answers every check with notSetUp and never checks
  // on its own.
  bool isSetUp() const noexcept { return !config_.publicKeys.empty(); }

  // The user's switch, as the menu shows it.
  bool autoCheck() const;
  // Arms the one automatic-check timer `after` from now, replacing any
  // other; a build that is not set up arms none.
  void schedule(Duration after);
  // At start-up: the first automatic check 120 seconds later, when the switch is on.
  void scheduleAtStartUp();
  // Stores the switch; on: checks at once and again daily (when set up);
  // off: no timer.
  void setAutoCheck(bool on);

  // One check for a newer release, or joins the one running; every caller
  // gets the same outcome, posted, at the latest when checkTimeLimit has
  // passed since the check began.
  void check(CheckDone done = {});
  // Downloads and checks the installer of `latest` when the phase is
  // available. Answers none on success and whenever there is nothing to
  // report (wrong phase, cancelled, release changed meanwhile).
  void download(DownloadDone done = {});
  // In ready: forgets the downloaded file (it stays on disk) and offers the
  // release again.
  void forgetDownload();

  // For tests: whether a check or a download is under way.
  bool isChecking() const noexcept { return checking_.has_value(); }
  bool isDownloading() const noexcept { return downloading_ != nullptr; }

 private:
  struct DownloadJob {
    std::atomic<bool> cancel{false};
    // Set on the executor when the time limit, not a caller, cancelled it.
    bool timedOut = false;
    TimerHandle deadline;
  };
  struct CheckJob {
    std::atomic<bool> cancel{false};
    TimerHandle deadline;
  };
  struct CheckedRelease {
    UpdateInfo info;
    bool systemTooOld = false;
  };

  UpdateService(ExecutorPtr executor, ClockPtr clock, std::shared_ptr<SettingsStore> settings,
                UpdateServiceConfig config);

  void timerFired();
  void reset();
  void cancelDownload();

  void runCheck();
  void checkTimedOut(const std::shared_ptr<CheckJob>& job);
  std::optional<UpdateVersion> highestAnnounced() const;
  void noteAnnounced(const UpdateVersion& version);
  void finishCheck(CheckOutcome outcome);
  void apply(const CheckedRelease& release, std::function<void()> then);
  void lookForDownloaded(const UpdateInfo& info, std::function<void()> then);
  void downloadEnded(const std::shared_ptr<DownloadJob>& job, const UpdateInfo& release,
                     Outcome<std::filesystem::path> result, const DownloadDone& done);
  void reportProgress(const UpdateInfo& release, int percent);

  // Runs f on the executor later, while the service still exists.
  void post(std::function<void(UpdateService&)> f);

  ExecutorPtr executor_;
  ClockPtr clock_;
  std::shared_ptr<SettingsStore> settings_;
  UpdateServiceConfig config_;

  Observable<Phase> phase_{Phase::none};
  Observable<std::optional<UpdateInfo>> latest_;
  Observable<int> percent_{0};
  Observable<std::optional<std::filesystem::path>> downloadedFile_;

  TimerHandle timer_;
  // Callers waiting for the running check; none when no check runs.
  std::optional<std::vector<CheckDone>> checking_;
  // The fetches of the running check; a result from any other is stale.
  std::shared_ptr<CheckJob> checkJob_;
  std::shared_ptr<DownloadJob> downloading_;
};

}  // namespace kavri
