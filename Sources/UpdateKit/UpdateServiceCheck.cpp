// One update check: fetch the manifest and its signature, let the manifest
// check judge them, and adopt or drop the release.
#include <string>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/ErrorText.hpp"
#include "FenwardenCore/Log.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "UpdateKit/InstallerChecks.hpp"
#include "UpdateKit/UpdateService.hpp"

namespace kavri {

namespace {

// Ill-formed UTF-8 in a signature becomes U+FFFD and fails the signature
// check there, never here.
std::string lossyText(const std::vector<std::uint8_t>& bytes) { return decodeUTF8Lossy(bytes.data(), bytes.size()); }

}  // namespace

void UpdateService::check(CheckDone done) {
  if (checking_) {
    if (done) checking_->push_back(std::move(done));
    return;
  }
  // Even an empty list marks a check as running, as when timerFired passes no callback, and later
  // callers join it.
  checking_.emplace();
  if (done) checking_->push_back(std::move(done));
  // Both early answers are posted, so a caller's done never runs inside its own call to check;
  // callers arriving before the post runs join the list.
  if (!config_.runningVersion) {
    // Without its own version the service cannot compare; nothing is fetched.
    post([](UpdateService& self) { self.finishCheck(CheckOutcome::unverified); });
    return;
  }
  if (!isSetUp()) {
    post([](UpdateService& self) { self.finishCheck(CheckOutcome::notSetUp); });
    return;
  }
  runCheck();
}

void UpdateService::finishCheck(CheckOutcome outcome) {
  auto waiting = std::move(checking_).value_or(std::vector<CheckDone>{});
  // Emptied before the callbacks run, so a done that calls check again starts a fresh check
  // instead of joining a list already being answered.
  checking_.reset();
  for (auto& done : waiting) done(outcome);
}

void UpdateService::runCheck() {
  // The worker gets copies and no pointer to the service, since it may outlive it and runs on
  // another thread.
  const Transfer transfer(config_.transfer);
  const std::string manifestURL = config_.manifestURL;
  const std::vector<std::string> keys = config_.publicKeys;
  const std::filesystem::path releaseFile = config_.releaseFile;
  std::weak_ptr<UpdateService> weak = weak_from_this();
  auto job = std::make_shared<CheckJob>();
  checkJob_ = job;
  job->deadline = clock_->schedule(checkTimeLimit, executor_, [weak, job] {
    if (auto self = weak.lock()) self->checkTimedOut(job);
  });
  runBlocking(
      WeakExecutor(executor_),
      [=]() -> CheckedRelease {
        // The signature is only asked for once the manifest has come.
        const auto manifest = transfer.fetchSmall(manifestURL, maxSmallFetchBytes, &job->cancel);
        const auto signature =
            transfer.fetchSmall(UpdateBuild::signatureURL(manifestURL), maxSmallFetchBytes, &job->cancel);
        CheckedRelease release{UpdateManifest::parse(manifest, lossyText(signature), UpdateBuild::platform, keys)};
        release.systemTooOld =
            release.info.minimumOS && !SystemRelease::fileIsAtLeast(releaseFile, *release.info.minimumOS);
        return release;
      },
      [weak, job](Outcome<CheckedRelease> outcome) {
        auto self = weak.lock();
        // A check that ran out of time has been answered already.
        if (!self || self->checkJob_ != job) return;
        // Clearing the job settles the race with the deadline: a timer task already queued finds
        // checkJob_ changed and returns.
        self->checkJob_.reset();
        job->deadline.cancel();
        if (!outcome) {
          Log::process("[update] check failed: " + errorText(outcome.error()));
          // ServerProblem is no TransferError, so a server that answered, but wrongly, counts as
          // unverified, not as networkError.
          self->finishCheck(outcome.errorAs<TransferError>() ? CheckOutcome::networkError : CheckOutcome::unverified);
          return;
        }
        const UpdateVersion& announced = outcome.value().info.version;
        // An equal version passes, since the same manifest is met at check after check: with 2.5.0
        // stored, 2.4.9 is refused and 2.5.0 goes on.
        if (const auto highest = self->highestAnnounced(); highest && announced < *highest) {
          Log::process("[update] check failed: the manifest announces " + announced.description() + ", below " +
                       highest->description() + " announced before");
          self->finishCheck(CheckOutcome::unverified);
          return;
        }
        // Stored before apply judges the release, so a version this system is too old to run still
        // raises the mark.
        self->noteAnnounced(announced);
        // Until this callback runs, checking_ stays filled, so callers arriving during the look
        // into Downloads join this check.
        self->apply(outcome.value(), [weak] {
          if (auto service = weak.lock()) {
            service->finishCheck(service->phase_.get() != Phase::none ? CheckOutcome::available
                                                                      : CheckOutcome::upToDate);
          }
        });
      });
}

void UpdateService::checkTimedOut(const std::shared_ptr<CheckJob>& job) {
  if (checkJob_ != job) return;
  // Cleared before the callers are answered, because one of them may start a new check and set
  // checkJob_ again.
  checkJob_.reset();
  // The transfer notices within a second and its late answer is dropped.
  job->cancel.store(true);
  Log::process("[update] check failed: no answer within " + std::to_string(checkTimeLimit.count()) + " seconds");
  finishCheck(CheckOutcome::networkError);
}

std::optional<UpdateVersion> UpdateService::highestAnnounced() const {
  const auto text = settings_->string(highestAnnouncedKey);
  return text ? UpdateVersion::parse(*text) : std::nullopt;
}

void UpdateService::noteAnnounced(const UpdateVersion& version) {
  const auto highest = highestAnnounced();
  if (!highest || *highest < version) settings_->setString(highestAnnouncedKey, version.description());
}

// Relies on check having turned away a service without a running version. Running 2.5.0, a
// manifest for 2.5.0 is not newer and withdraws an earlier offer, while 2.5.1 is offered if the
// system is new enough.
void UpdateService::apply(const CheckedRelease& release, std::function<void()> then) {
  const UpdateInfo& info = release.info;
  if (!(info.version > *config_.runningVersion) || release.systemTooOld) {
    if (phase_.get() != Phase::none) reset();
    then();
    return;
  }
  const auto& known = latest_.get();
  // The same release again leaves a running download or a ready file alone; the same version with
  // another digest replaces the offer.
  if (known && known->version == info.version && known->sha256 == info.sha256 && phase_.get() != Phase::none) {
    then();
    return;
  }
  cancelDownload();
  latest_.set(info);
  phase_.set(Phase::available);
  downloadedFile_.set(std::nullopt);
  percent_.set(0);
  lookForDownloaded(info, std::move(then));
}

void UpdateService::lookForDownloaded(const UpdateInfo& info, std::function<void()> then) {
  const InstallerDownload::Setup setup = config_.installer;
  std::weak_ptr<UpdateService> weak = weak_from_this();
  runBlocking(
      WeakExecutor(executor_),
      [info, setup]() -> std::optional<std::filesystem::path> {
        const std::filesystem::path file = setup.downloadsDirectory() / info.fileName;
        if (InstallerChecks::isSameFile(file, info) &&
            InstallerChecks::verifyPackage(file, info, setup.identity, setup.dpkgDeb)) {
          return file;
        }
        return std::nullopt;
      },
      [weak, info, then = std::move(then)](Outcome<std::optional<std::filesystem::path>> found) {
        auto self = weak.lock();
        if (!self) return;
        // Only while the release is still on offer and not being downloaded:
        // a running download owns the phase until it ends.
        if (found && found.value() && self->latest_.get() == info && self->phase_.get() == Phase::available) {
          // Set before the phase, so that an observer woken by ready finds the file in place.
          self->downloadedFile_.set(*found.value());
          self->phase_.set(Phase::ready);
        }
        // Runs whether or not a file was found: finishCheck hangs on it, and the waiting callers
        // would otherwise get no answer.
        then();
      });
}

}  // namespace kavri
