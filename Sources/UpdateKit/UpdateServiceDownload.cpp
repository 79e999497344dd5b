// The installer download as the service runs it: the phase moves to
// downloading, the transfer runs on its own thread, and its end is applied
// only while its release is still the one on offer.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "UpdateKit/UpdateService.hpp"

namespace kavri {

void UpdateService::download(DownloadDone done) {
  if (!latest_.get() || phase_.get() != Phase::available) {
    post([done = std::move(done)](UpdateService&) {
      if (done) done(std::nullopt);
    });
    return;
  }
  const UpdateInfo release = *latest_.get();
  phase_.set(Phase::downloading);
  percent_.set(0);

  auto job = std::make_shared<DownloadJob>();
  downloading_ = job;
  std::weak_ptr<UpdateService> weak = weak_from_this();
  job->deadline = clock_->schedule(downloadTimeLimit(release.size), executor_, [weak, job] {
    auto self = weak.lock();
    // A caller's cancel came first: that caller has set the state already.
    if (!self || self->downloading_ != job || job->cancel.load()) return;
    job->timedOut = true;
    job->cancel.store(true);
  });
  const Transfer transfer(config_.transfer);
  const InstallerDownload::Setup setup = config_.installer;
  WeakExecutor executor(executor_);
  // One posted task per new whole percentage; each checks again that this
  // release is still the one being downloaded.
  InstallerDownload::Progress progress = [weak, executor, release](int value) {
    postIfAlive(executor, [weak, release, value] {
      if (auto self = weak.lock()) self->reportProgress(release, value);
    });
  };
  runBlocking(
      executor,
      [release, transfer, setup, progress, job] {
        return InstallerDownload::downloadAndVerify(release, transfer, setup, progress, &job->cancel);
      },
      [weak, job, release, done = std::move(done)](Outcome<std::filesystem::path> result) mutable {
        if (auto self = weak.lock()) self->downloadEnded(job, release, std::move(result), done);
      });
}

Duration UpdateService::downloadTimeLimit(std::int64_t installerBytes) {
  constexpr std::int64_t slowestBytesPerSecond = 32768;
  return std::chrono::minutes(5) + std::chrono::seconds(installerBytes / slowestBytesPerSecond);
}

void UpdateService::reportProgress(const UpdateInfo& release, int value) {
  if (latest_.get() == release && phase_.get() == Phase::downloading) percent_.set(value);
}

void UpdateService::downloadEnded(const std::shared_ptr<DownloadJob>& job, const UpdateInfo& release,
                                  Outcome<std::filesystem::path> result, const DownloadDone& done) {
  const auto finish = [&](std::optional<DownloadFailure> failure) {
    if (done) done(failure);
  };
  job->deadline.cancel();
  // Whoever cancelled (a reset, a newer release) has already set the state;
  // running out of time is an ordinary network failure.
  if (result.errorAs<TransferCancelled>() && job->cancel.load() && !job->timedOut) return finish(std::nullopt);

  std::optional<DownloadFailure> failure;
  if (!result) {
    const auto failed = result.errorAs<DownloadFailed>();
    failure = failed ? failed->failure() : DownloadFailure::network;
  }
  if (downloading_ == job) downloading_.reset();
  if (latest_.get() != release) return finish(std::nullopt);

  if (!failure) {
    downloadedFile_.set(result.value());
    phase_.set(Phase::ready);
  } else {
    Log::process(std::string("[update] download failed: ") + std::string(describe(*failure)));
    phase_.set(Phase::available);
  }
  percent_.set(0);
  finish(failure);
}

}  // namespace kavri
