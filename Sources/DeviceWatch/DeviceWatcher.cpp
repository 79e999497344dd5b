#include "DeviceWatch/DeviceWatcher.hpp"

#include <chrono>

namespace kavri {

std::shared_ptr<DeviceWatcher> DeviceWatcher::create(double debounceInterval) {
  return create(debounceInterval, makeUdevHIDEventSource(), systemClock());
}

std::shared_ptr<DeviceWatcher> DeviceWatcher::create(double debounceInterval, std::unique_ptr<HIDEventSource> source,
                                                     ClockPtr clock) {
  return std::shared_ptr<DeviceWatcher>(new DeviceWatcher(debounceInterval, std::move(source), std::move(clock)));
}

DeviceWatcher::DeviceWatcher(double debounceInterval, std::unique_ptr<HIDEventSource> source, ClockPtr clock)
    : debounceInterval_(debounceInterval), source_(std::move(source)), clock_(std::move(clock)) {}

DeviceWatcher::~DeviceWatcher() { source_->stop(); }

std::shared_ptr<DeviceWatcher::Stream> DeviceWatcher::events() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (continuation_ || started_) {
      if (continuation_) return continuation_;
      stream = Stream::create();  // stopped already: an ended stream
      stream->finish();
      return stream;
    }
    started_ = true;
    stream = Stream::create();
    continuation_ = stream;
  }
  std::weak_ptr<DeviceWatcher> weak = weak_from_this();
  stream->onTermination([weak] {
    if (auto self = weak.lock()) self->stop();
  });
  // The source's thread holds the watcher for as long as it watches.
  source_->start([self = shared_from_this()](const HIDEventSource::Change& change) { self->handle(change); });
  // A stop that came after the stream was handed out but before the source
  // started found nothing to stop; the source, holding this watcher, would
  // then watch on for ever.
  bool stoppedMeanwhile = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stoppedMeanwhile = stopped_;
  }
  if (stoppedMeanwhile) source_->stop();
  return stream;
}

bool DeviceWatcher::isAnyAttached() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !attachedIDs_.empty();
}

void DeviceWatcher::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    started_ = true;  // a stopped watcher is not started again
    if (stopped_) return;
    stopped_ = true;
  }
  // The source may hold the last other reference to this watcher: keep it
  // alive until the end of this call.
  auto keepAlive = weak_from_this().lock();
  source_->stop();
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> guard(lock_);
    attachedIDs_.clear();
    lastEmit_.clear();
    known_.clear();
    stream = std::move(continuation_);
  }
  // Finishing runs the stream's termination, which calls stop() again; the
  // flag above makes that second pass a no-op.
  if (stream) stream->finish();
}

void DeviceWatcher::handle(const HIDEventSource::Change& change) {
  std::shared_ptr<Stream> stream;
  HIDDeviceInfo info;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return;
    if (change.kind == HIDEventSource::Change::Kind::inserted) {
      info = change.info;
      known_[change.devicePath] = info;
      const auto id = info.registryID;
      attachedIDs_.insert(id);
      const SteadyTime now = clock_->now();
      const auto debounce = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(debounceInterval_));
      if (auto last = lastEmit_.find(id); last != lastEmit_.end() && now - last->second < debounce) return;
      lastEmit_[id] = now;
    } else {
      auto entry = known_.find(change.devicePath);
      if (entry == known_.end()) return;  // not a security key
      info = entry->second;
      known_.erase(entry);
      attachedIDs_.erase(info.registryID);
      lastEmit_.erase(info.registryID);
    }
    stream = continuation_;
  }
  if (!stream) return;
  stream->yield(change.kind == HIDEventSource::Change::Kind::inserted ? DeviceEvent::inserted(std::move(info))
                                                                      : DeviceEvent::removed(std::move(info)));
}

}  // namespace kavri
