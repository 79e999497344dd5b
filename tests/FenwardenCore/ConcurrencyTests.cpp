/*
 * Checks the threading building blocks: executors that run posted tasks, clocks that post due
 * timers to an executor, blocking jobs whose outcome returns through an executor, and a value that
 * announces its changes. Tests on a ManualExecutor decide themselves when callbacks run, by
 * calling runAll on the test thread, so those callbacks can write plain locals without a lock.
 * Tests with real threads hand over through a promise or poll until a deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "FenwardenCore/Concurrency/ManualExecutor.hpp"
#include "FenwardenCore/Concurrency/SerialExecutor.hpp"
#include "FenwardenCore/FenwardenError.hpp"

using namespace kavri;
using namespace std::chrono_literals;

TEST(SerialExecutor, RunsTasksOneAtATimeInPostingOrder) {
  auto ex = SerialExecutor::create("test-serial");
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) ex->post([&, i] { order.push_back(i); });
  // Posted last, so by posting order it runs after the 100 appends. Waiting on its promise also
  // makes the unlocked vector readable from the test thread.
  ex->post([&] {
    EXPECT_TRUE(ex->isCurrent());
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_FALSE(ex->isCurrent());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialExecutor, ShutdownRunsWhatWasQueuedAndDropsLaterWork) {
  auto ex = SerialExecutor::create("test-shutdown");
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) ex->post([&] { ++ran; });
  ex->shutdown();
  // Adding 100 makes a late run unmistakable: the total would be 110, not 10.
  ex->post([&] { ran += 100; });
  EXPECT_EQ(ran.load(), 10);
}

TEST(ManualClock, FiresDueTimersInOrderOnlyWhenAdvanced) {
  auto clock = ManualClock::create();
  auto ex = ManualExecutor::create();
  std::vector<int> fired;
  // The returned handle is discarded here and the timer still fires, so letting go of a handle
  // does not cancel. The 2s timer is scheduled before the 1s one to show that due time, not
  // scheduling order, decides.
  clock->schedule(2s, ex, [&] { fired.push_back(2); });
  clock->schedule(1s, ex, [&] { fired.push_back(1); });
  clock->schedule(30s, ex, [&] { fired.push_back(30); });
  // One millisecond short of the second timer, so just the 1s timer is due; the later step of 1ms
  // lands exactly on 2s, which counts as due.
  clock->advance(1999ms);
  ex->runAll();
  EXPECT_EQ(fired, (std::vector<int>{1}));
  clock->advance(1ms);
  ex->runAll();
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  // The clock stands at 2s and the remaining timer is due at 30s, which leaves 28s.
  EXPECT_EQ(clock->untilNextTimer(), std::optional<Duration>(28s));
}

TEST(ManualClock, CancelStopsATimerEvenAfterItsFiringWasQueued) {
  auto clock = ManualClock::create();
  auto ex = ManualExecutor::create();
  int ran = 0;
  // The two handles cover both moments of cancelling: this one before the timer is due, the other
  // after its task has been queued but before runAll.
  auto before = clock->schedule(1s, ex, [&] { ++ran; });
  auto after = clock->schedule(1s, ex, [&] { ++ran; });
  before.cancel();
  clock->advance(1s);  // `after` is now queued on the executor
  after.cancel();
  ex->runAll();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(after.isActive());
}

TEST(ManualClock, TimersForAGoneExecutorAreDropped) {
  auto clock = ManualClock::create();
  int ran = 0;
  {
    // The test's own handle ends with this block, before the timer is due, so the later advance
    // has to cope with a timer whose executor is gone.
    auto ex = ManualExecutor::create();
    clock->schedule(1s, ex, [&] { ++ran; });
  }
  clock->advance(5s);
  EXPECT_EQ(ran, 0);
}

TEST(SystemClock, FiresOnTheGivenExecutor) {
  auto ex = SerialExecutor::create("test-timer");
  std::promise<bool> fired;
  systemClock()->schedule(5ms, ex, [&] { fired.set_value(ex->isCurrent()); });
  auto f = fired.get_future();
  // The wait is bounded so that a timer that never fires fails the test and does not hang it.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(RunBlocking, ManyLongWaitsDoNotStarveEachOther) {
  // Every job waits until all of them have started: with a fixed pool smaller
  // than the job count this would never finish.
  constexpr int kJobs = 24;
  auto ex = ManualExecutor::create();
  // Atomic because the jobs raise it from different threads; results needs no such care, since the
  // completions run inside runAll below.
  std::atomic<int> started{0};
  std::vector<int> results;
  for (int i = 0; i < kJobs; ++i) {
    runBlocking(
        ex,
        [&, i] {
          ++started;
          while (started.load() < kJobs) std::this_thread::yield();
          return i;
        },
        [&](Outcome<int> o) { results.push_back(o.value()); });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Completions wait on the manual executor, so the loop must keep draining it as well as waiting
  // for the jobs.
  while (results.size() < kJobs && std::chrono::steady_clock::now() < deadline) {
    ex->runAll();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kJobs));
}

TEST(RunBlocking, ErrorsArriveAsOutcomesOnTheCallersExecutor) {
  auto ex = ManualExecutor::create();
  std::optional<Outcome<void>> got;
  runBlocking(
      ex, [] { throw FenwardenError::touchTimeout(); }, [&](Outcome<void> o) { got = std::move(o); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    ex->runAll();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  // The error keeps its type on the way across threads, so a caller can still compare it with a
  // FenwardenError.
  EXPECT_EQ(got->errorAs<FenwardenError>(), FenwardenError::touchTimeout());
}

TEST(RunBlocking, AThreadThatCannotStartStillAnswersWithAFailure) {
  auto ex = ManualExecutor::create();
  const int before = blockingWorkInFlight();
  std::optional<Outcome<int>> got;
  // This override is shared by all callers of runBlocking, so it is cleared straight after the
  // call and before the first ASSERT, which could leave the test early and pass it on to later
  // tests.
  setThreadStarterForTesting([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  runBlocking(ex, [] { return 1; }, [&](Outcome<int> o) { got = std::move(o); });
  setThreadStarterForTesting({});
  // A job that never started must not stay counted, or a later waitForBlockingWork would wait for
  // work that cannot end.
  EXPECT_EQ(blockingWorkInFlight(), before);
  EXPECT_FALSE(got);  // answered through the executor, never inline
  ex->runAll();
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_THROW(got->value(), std::system_error);
}

TEST(SerialExecutor, MayBeReleasedByOneOfItsOwnTasks) {
  // An actor whose last holder is a task it runs (a coordinator released by
  // its own completion) must end quietly, not terminate the process.
  std::promise<void> released;
  {
    auto ex = SerialExecutor::create("test-self-drop");
    // The task owns a copy of the handle. If the block closes first, keep.reset() drops the last
    // one on the executor's own thread, and the promise is set after that to show that the task
    // still runs to its end.
    ex->post([keep = ex, &released]() mutable {
      keep.reset();
      released.set_value();
    });
  }
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

// At exit the program waits for blocking work still running, but not for
// ever.
TEST(RunBlocking, TheExitWaitEndsWhenTheWorkEndsOrAtItsBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto executor = kavri::ManualExecutor::create();
  // Nobody runs this executor, so the completion is never called. The count still has to fall to 0
  // below, which shows that the exit wait follows the job and not the delivery of its outcome.
  kavri::runBlocking(executor, [released] { released.wait(); }, [](kavri::Outcome<void>) {});
  // The job is still held by the promise, so the wait can end only at its 50ms bound.
  EXPECT_FALSE(kavri::waitForBlockingWork(std::chrono::milliseconds(50)));
  release.set_value();
  EXPECT_TRUE(kavri::waitForBlockingWork(std::chrono::minutes(5)));
  EXPECT_EQ(kavri::blockingWorkInFlight(), 0);
}

// ---- Observable -----------------------------------------------------------

#include <string>

#include "FenwardenCore/Concurrency/Observable.hpp"

namespace {

TEST(ObservableTests, ReplaysOnSubscribeAndAnnouncesAfterStoring) {
  kavri::Observable<int> value(1);
  std::vector<int> heard;
  // The token has to be kept, because dropping a subscription ends it. Subscribing calls the
  // observer at once with 1, then set gives 2 and modify gives 2 + 10 = 12.
  auto token = value.subscribe([&](const int& v) {
    heard.push_back(v);
    EXPECT_EQ(value.get(), v) << "an observer must read the value it is told";
  });
  value.set(2);
  value.modify([](int& v) { v += 10; });
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 12}));
}

TEST(ObservableTests, DroppedSubscriptionsHearNothingEvenWhenDroppedDuringAnAnnouncement) {
  kavri::Observable<int> value(0);
  std::vector<std::string> heard;
  // Declared ahead of the first observer, whose callback captures it by reference, and filled in
  // only afterwards.
  kavri::Subscription second;
  auto first = value.subscribe([&](const int& v) {
    heard.push_back("first " + std::to_string(v));
    if (v == 1) second.reset();
  });
  second = value.subscribe([&](const int& v) { heard.push_back("second " + std::to_string(v)); });
  value.set(1);  // first drops second before second's turn
  value.set(2);
  first.reset();
  value.set(3);
  EXPECT_EQ(heard, (std::vector<std::string>{"first 0", "second 0", "first 1", "first 2"}));
}

// An observer that sets the value it is told about starts a newer
// announcement: every observer then hears the newer value, and none hears the
// older one after it.
TEST(ObservableTests, ASetFromAnObserverLeavesEveryoneWithTheNewestValue) {
  kavri::Observable<int> value(0);
  std::vector<std::string> heard;
  auto first = value.subscribe([&](const int& v) {
    heard.push_back("first " + std::to_string(v));
    if (v == 1) value.set(2);
  });
  auto second = value.subscribe([&](const int& v) { heard.push_back("second " + std::to_string(v)); });
  // Removes the two replayed "0" entries, so that the list holds just what set(1) causes.
  heard.clear();
  value.set(1);
  // There is no "second 1": the first observer's nested set overtook that round before the second
  // observer's turn.
  EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "first 2", "second 2"}));
  EXPECT_EQ(value.get(), 2);
}

}  // namespace
