/*
 * Feeds simulated key changes to a DeviceWatcher and compares the events it streams with an exact
 * expected list. Asking for events() is what starts the source, so a test takes the stream before
 * it plugs or pulls anything. With the fake source, each change reaches the watcher on the test's
 * own thread and is queued by the time drain reads it, while the hand-moved clock decides how far
 * apart two insertions are. The two tests outside the fixture cover the watcher's default source
 * and a stop that arrives during start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "DeviceWatch/DeviceWatcher.hpp"
#include "DeviceWatch/FakeKeys.hpp"
#include "FenwardenCore/Concurrency/ManualClock.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;

namespace {

const HIDDeviceInfo keyA{"Soft Key", 0x1050, 0x0407, 7};
const HIDDeviceInfo keyB{"Other Key", 0x20a0, 0x4287, 9};

class Watcher : public ::testing::Test {
 protected:
  // Keeps each watcher in made so that TearDown can stop it even when a failed assertion ends the
  // test early. The 0.5 is the repeat window in seconds, which the tests below probe at 499 ms and
  // 500 ms.
  std::shared_ptr<DeviceWatcher> make() {
    made.push_back(DeviceWatcher::create(0.5, std::make_unique<FakeKeys::Source>(keys), clock));
    return made.back();
  }
  // A watching watcher keeps itself alive until it is stopped.
  void TearDown() override {
    for (auto& w : made) w->stop();
  }
  std::vector<DeviceEvent> drain(DeviceWatcher::Stream& stream) {
    std::vector<DeviceEvent> out;
    while (auto e = stream.tryNext()) out.push_back(*e);
    return out;
  }

  // Shared with the Source inside the watcher, so a test can still ask about the sink and the stop
  // count after the watcher has let its source go.
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::vector<std::shared_ptr<DeviceWatcher>> made;
};

using Events = std::vector<DeviceEvent>;

}  // namespace

TEST_F(Watcher, AKeyPluggedInAtStartArrivesAsAnInsertion) {
  // The fake replays this key inside Source::start, which events() triggers, so the insertion is
  // already queued when drain runs.
  keys->presentAtStart("/sys/hidraw0", keyA);
  auto watcher = make();
  EXPECT_FALSE(watcher->isAnyAttached()) << "nothing is watched before the stream is asked for";
  auto stream = watcher->events();
  EXPECT_EQ(drain(*stream), (Events{DeviceEvent::inserted(keyA)}));
  EXPECT_TRUE(watcher->isAnyAttached());
}

// Both paths carry location 7. The second insertion comes 300 ms after the first, inside the 500
// ms window, and gives no event, yet its path is still tracked: pulling it yields a second
// removal.
TEST_F(Watcher, TwoInterfacesOfOneKeyGiveOneInsertionAndTwoRemovals) {
  auto watcher = make();
  auto stream = watcher->events();
  keys->plug("/sys/hidraw0", keyA);
  clock->advance(300ms);
  keys->plug("/sys/hidraw1", keyA);
  EXPECT_TRUE(watcher->isAnyAttached());
  keys->pull("/sys/hidraw0");
  keys->pull("/sys/hidraw1");
  EXPECT_EQ(drain(*stream),
            (Events{DeviceEvent::inserted(keyA), DeviceEvent::removed(keyA), DeviceEvent::removed(keyA)}));
  EXPECT_FALSE(watcher->isAnyAttached());
}

// The window runs from the last delivered insertion, not from the last one seen. The plug at 499
// ms is swallowed without restarting it, so the plug at 500 ms gets through: three plugs, two
// events.
TEST_F(Watcher, AnInsertionHalfASecondLaterIsDeliveredAgain) {
  auto watcher = make();
  auto stream = watcher->events();
  keys->plug("/sys/hidraw0", keyA);
  clock->advance(499ms);
  keys->plug("/sys/hidraw1", keyA);
  clock->advance(1ms);
  keys->plug("/sys/hidraw2", keyA);
  EXPECT_EQ(drain(*stream), (Events{DeviceEvent::inserted(keyA), DeviceEvent::inserted(keyA)}));
}

// The second plug comes 200 ms after the first, inside the 500 ms window, but the removal between
// them ends the window, so a quick replug is still reported.
TEST_F(Watcher, AKeyPulledAndPluggedInAtOnceGivesRemovedThenInserted) {
  auto watcher = make();
  auto stream = watcher->events();
  keys->plug("/sys/hidraw0", keyA);
  clock->advance(100ms);
  keys->pull("/sys/hidraw0");
  clock->advance(100ms);
  keys->plug("/sys/hidraw0", keyA);
  EXPECT_EQ(drain(*stream),
            (Events{DeviceEvent::inserted(keyA), DeviceEvent::removed(keyA), DeviceEvent::inserted(keyA)}));
}

TEST_F(Watcher, KeysWithoutALocationShareOne) {
  HIDDeviceInfo first{"First", 1, 1, 0};
  HIDDeviceInfo second{"Second", 2, 2, 0};
  auto watcher = make();
  auto stream = watcher->events();
  keys->plug("/sys/hidraw0", first);
  // One second is well past the repeat window, so what follows depends on the shared location 0
  // alone. Pulling the first path clears the shared entry although hidraw1 is still plugged in.
  clock->advance(1s);
  keys->plug("/sys/hidraw1", second);
  keys->pull("/sys/hidraw0");
  EXPECT_FALSE(watcher->isAnyAttached()) << "one location, one entry";
  EXPECT_EQ(drain(*stream),
            (Events{DeviceEvent::inserted(first), DeviceEvent::inserted(second), DeviceEvent::removed(first)}));
}

TEST_F(Watcher, RemovalsOfOtherDevicesAreIgnored) {
  auto watcher = make();
  auto stream = watcher->events();
  keys->plug("/sys/hidraw0", keyA);
  keys->pull("/sys/hidraw5");  // a keyboard, say
  EXPECT_TRUE(watcher->isAnyAttached());
  EXPECT_EQ(drain(*stream), (Events{DeviceEvent::inserted(keyA)}));
}

TEST_F(Watcher, StopEndsTheStreamAndForgetsTheKeys) {
  auto watcher = make();
  auto stream = watcher->events();
  keys->plug("/sys/hidraw0", keyA);
  watcher->stop();
  EXPECT_FALSE(watcher->isAnyAttached());
  EXPECT_FALSE(keys->watching());
  keys->plug("/sys/hidraw1", keyB);
  // An event queued before the stop is still handed out, and the end comes after it. keyB does not
  // appear because the source had no sink when it was plugged in.
  EXPECT_EQ(stream->next(), std::optional<DeviceEvent>(DeviceEvent::inserted(keyA)));
  EXPECT_EQ(stream->next(), std::nullopt) << "the stream has ended";
  watcher->stop();
  // FakeKeys counts a stop when it finds a sink to drop, so the second stop() leaves the count at
  // 1.
  EXPECT_EQ(keys->stops(), 1);
  EXPECT_TRUE(watcher->events()->ended()) << "a stopped watcher does not start again";
}

TEST_F(Watcher, TheConsumerCancellingTheStreamStopsTheWatcher) {
  auto watcher = make();
  auto stream = watcher->events();
  keys->plug("/sys/hidraw0", keyB);
  stream->cancel();
  EXPECT_FALSE(keys->watching());
  EXPECT_FALSE(watcher->isAnyAttached());
}

TEST_F(Watcher, AWatchingWatcherKeepsItselfAlive) {
  // Built without make(), because the reference kept in made would hold the watcher alive and hide
  // the result.
  auto watcher = DeviceWatcher::create(0.5, std::make_unique<FakeKeys::Source>(keys), clock);
  std::weak_ptr<DeviceWatcher> weak = watcher;
  auto stream = watcher->events();
  watcher.reset();
  ASSERT_FALSE(weak.expired());
  keys->plug("/sys/hidraw0", keyA);
  EXPECT_EQ(stream->tryNext(), std::optional<DeviceEvent>(DeviceEvent::inserted(keyA)));
  stream->cancel();
  EXPECT_TRUE(weak.expired()) << "stopping lets it go";
}

TEST(UdevHIDEventSource, StartsAndStopsWithoutAnyKey) {
  auto watcher = DeviceWatcher::create(0.5);
  auto stream = watcher->events();
  // This machine has no security key: whatever hidraw devices exist, none
  // declares the FIDO usage page, so nothing is inserted.
  EXPECT_FALSE(stream->waitFor(200ms) && !stream->ended());
  watcher->stop();
  EXPECT_TRUE(stream->ended());
}

namespace {

// A source that, like the fake keys, takes its sink whenever it is started,
// and is told to stop just as it starts: the stop lands between the stream
// being handed out and the source starting.
class StoppedAsItStarts final : public HIDEventSource {
 public:
  std::function<void()> onStart;
  bool holdsSink() const { return static_cast<bool>(sink_); }
  void start(Sink sink) override {
    // The hook is emptied before it runs, so it fires once. Its stop() finds no sink yet, and the
    // next line then stores one, so the watcher has to stop the source again once start() returns.
    if (onStart) std::exchange(onStart, nullptr)();
    sink_ = std::move(sink);
  }
  void stop() override { sink_ = nullptr; }

 private:
  Sink sink_;
};

}  // namespace

TEST(WatcherStop, AStopThatLandsAsTheSourceStartsLeavesNothingWatchingNorHeld) {
  auto owned = std::make_unique<StoppedAsItStarts>();
  auto* source = owned.get();
  auto watcher = DeviceWatcher::create(0.5, std::move(owned), ManualClock::create());
  std::weak_ptr<DeviceWatcher> weak = watcher;
  // A weak pointer keeps the hook itself from holding the watcher, which would spoil the expiry
  // check at the end.
  source->onStart = [weak] {
    if (auto w = weak.lock()) w->stop();
  };
  auto stream = watcher->events();
  EXPECT_FALSE(stream->tryNext());
  EXPECT_FALSE(source->holdsSink()) << "the source watches on after the watcher stopped";
  // With the stream and the test's own reference gone, a sink left in the source would be what
  // keeps the watcher alive.
  stream.reset();
  watcher.reset();
  EXPECT_TRUE(weak.expired()) << "the source's sink keeps the stopped watcher alive";
}
