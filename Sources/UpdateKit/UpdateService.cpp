/*
 * Holds the service's creation and end, its one automatic-check timer and the steps that withdraw
 * an offer. Start-up, the user's switch and a firing timer all arm the timer through schedule,
 * which first cancels the one before. Timers and posted tasks hold only a weak pointer, so they
 * neither keep the service alive nor run on a destroyed one.
 */
#include "UpdateKit/UpdateService.hpp"

#include "UpdateKit/DownloadsFolder.hpp"

namespace kavri {

std::filesystem::path UpdateServiceConfig::defaultDownloadsDirectory() { return DownloadsFolder::downloadsDirectory(); }

std::shared_ptr<UpdateService> UpdateService::create(ExecutorPtr executor, ClockPtr clock,
                                                     std::shared_ptr<SettingsStore> settings,
                                                     UpdateServiceConfig config) {
  // The constructor is private, so std::make_shared cannot call it; without an owning shared_ptr,
  // weak_from_this would be empty and no timer or posted task would run.
  return std::shared_ptr<UpdateService>(
      new UpdateService(std::move(executor), std::move(clock), std::move(settings), std::move(config)));
}

UpdateService::UpdateService(ExecutorPtr executor, ClockPtr clock, std::shared_ptr<SettingsStore> settings,
                             UpdateServiceConfig config)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      config_(std::move(config)) {}

// Running workers are only flagged, not waited for; their late answers find the weak pointer
// expired.
UpdateService::~UpdateService() {
  timer_.cancel();
  if (checkJob_) checkJob_->cancel.store(true);
  cancelDownload();
}

void UpdateService::post(std::function<void(UpdateService&)> f) {
  std::weak_ptr<UpdateService> weak = weak_from_this();
  executor_->post([weak, f = std::move(f)] {
    if (auto self = weak.lock()) f(*self);
  });
}

bool UpdateService::autoCheck() const { return settings_->boolean(autoCheckKey, false); }

void UpdateService::schedule(Duration after) {
  timer_.cancel();
  if (!isSetUp()) return;
  std::weak_ptr<UpdateService> weak = weak_from_this();
  timer_ = clock_->schedule(after, executor_, [weak] {
    if (auto self = weak.lock()) self->timerFired();
  });
}

void UpdateService::scheduleAtStartUp() {
  if (autoCheck()) schedule(firstCheckDelay);
}

void UpdateService::timerFired() {
  // Another writer may have switched the checks off since the timer was armed.
  if (!autoCheck()) return;
  // Armed before the check, so the daily rhythm does not depend on how the check ends: 120 seconds
  // after start-up, then at 86520.
  schedule(checkInterval);
  check();
}

void UpdateService::setAutoCheck(bool on) {
  settings_->setBoolean(autoCheckKey, on);
  timer_.cancel();
  timer_ = {};
  if (on && isSetUp()) {
    schedule(checkInterval);
    check();
  }
}

void UpdateService::forgetDownload() {
  if (phase_.get() != Phase::ready) return;
  downloadedFile_.set(std::nullopt);
  phase_.set(Phase::available);
}

void UpdateService::cancelDownload() {
  if (downloading_) downloading_->cancel.store(true);
}

void UpdateService::reset() {
  cancelDownload();
  latest_.set(std::nullopt);
  phase_.set(Phase::none);
  downloadedFile_.set(std::nullopt);
  percent_.set(0);
}

}  // namespace kavri
