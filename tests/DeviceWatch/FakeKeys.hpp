// Security keys that a test plugs in and pulls out, behind the watcher's
// event source seam. Insertions and removals reach the watcher on the
// test's own thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceWatch/HIDEventSource.hpp"

namespace kavri::test {

// Holds the state that outlives any one Source. There is a single sink, and a change delivered
// while none is set is dropped.
class FakeKeys {
 public:
  class Source final : public HIDEventSource {
   public:
    explicit Source(std::shared_ptr<FakeKeys> keys) : keys_(std::move(keys)) {}
    ~Source() override { stop(); }
    void start(Sink sink) override {
      std::vector<Change> present;
      {
        std::lock_guard<std::mutex> lock(keys_->mutex_);
        keys_->sink_ = std::move(sink);
        ++keys_->starts_;
        present = keys_->present_;
      }
      // Runs after the lock is released, since deliver takes the same non-recursive mutex.
      for (const auto& c : present) keys_->deliver(c);
    }
    void stop() override {
      std::lock_guard<std::mutex> lock(keys_->mutex_);
      // Counts a stop that ends a watch, so the destructor's call after an explicit stop adds
      // nothing.
      if (keys_->sink_) ++keys_->stops_;
      keys_->sink_ = nullptr;
    }

   private:
    std::shared_ptr<FakeKeys> keys_;
  };

  // Takes no lock, so call it before the source starts. The list is kept and replayed at each
  // start.
  void presentAtStart(std::string path, HIDDeviceInfo info) {
    present_.push_back({HIDEventSource::Change::Kind::inserted, std::move(path), std::move(info)});
  }
  void plug(std::string path, HIDDeviceInfo info) {
    deliver({HIDEventSource::Change::Kind::inserted, std::move(path), std::move(info)});
  }
  // The info is left empty, so the watcher has to recall the device from its path.
  void pull(std::string path) { deliver({HIDEventSource::Change::Kind::removed, std::move(path), {}}); }
  bool watching() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(sink_);
  }
  int stops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }

 private:
  void deliver(const HIDEventSource::Change& c) {
    HIDEventSource::Sink sink;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The copy lets the sink run without the lock, so it may call stop() or watching() itself,
      // and it stays valid if sink_ is cleared meanwhile.
      sink = sink_;
    }
    if (sink) sink(c);
  }

  mutable std::mutex mutex_;
  HIDEventSource::Sink sink_;
  std::vector<HIDEventSource::Change> present_;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace kavri::test
