// The automatic checks on a ManualClock: nothing here touches the network,
// because a service that cannot read its own version ends every check at once
// without fetching anything. Whether a check started is seen by running the
// timer's task alone and asking whether a check is under way.
#include <gtest/gtest.h>

#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "FenwardenCore/Concurrency/ManualExecutor.hpp"
#include "UpdateKit/UpdateService.hpp"
#include "UpdateTestSupport.hpp"

using namespace kavri;
using namespace kavri::testing;
using namespace std::chrono_literals;

namespace {

// Holds a service driven entirely by hand: timers fire only when the manual clock is advanced, and
// posted work runs only when the executor is told to. A check therefore stays under way until a
// test runs the executor, which makes its start visible.
struct ScheduleFixture : ::testing::Test {
  ScratchFolder scratch;
  std::shared_ptr<ManualExecutor> executor = ManualExecutor::create();
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(scratch.path() / "settings.json");
  // Has to stay the last member, since makeService uses the executor, clock and settings, and
  // members are initialised in the order they are declared.
  std::shared_ptr<UpdateService> service = makeService();

  // The key is never used to verify anything here; what counts is that the list is not empty. With
  // an empty list the service makes no checks of its own.
  std::shared_ptr<UpdateService> makeService(std::vector<std::string> keys = {"a key"}) {
    UpdateServiceConfig config;
    config.publicKeys = std::move(keys);
    config.runningVersion = std::nullopt;
    // Never used, since nothing is fetched; were it, it would stay here.
    config.transfer.testRoute = TransferTestRoute{"", {"::127.0.0.1:1"}};
    return UpdateService::create(executor, clock, settings, config);
  }

  // Advances the clock; answers whether a timer fired and started a check.
  bool advanceStartsCheck(Duration by) {
    clock->advance(by);
    // Only the timer's task may run before isChecking is asked. Running everything would also
    // finish the check, and it would look as if none had started.
    const bool fired = executor->runOne();
    const bool started = fired && service->isChecking();
    executor->runAll();
    EXPECT_FALSE(service->isChecking());
    return started;
  }
};

}  // namespace

TEST_F(ScheduleFixture, NeverSwitchedOnSchedulesNothing) {
  EXPECT_FALSE(service->autoCheck());
  service->scheduleAtStartUp();
  EXPECT_EQ(clock->scheduledCount(), 0u);
  // 200000 seconds are more than two days, so both the first check and a daily one would have
  // shown up.
  EXPECT_FALSE(advanceStartsCheck(200000s));
}

TEST_F(ScheduleFixture, FirstCheckTwoMinutesAfterStartThenDaily) {
  settings->setBoolean(UpdateService::autoCheckKey, true);
  service->scheduleAtStartUp();
  EXPECT_EQ(clock->scheduledCount(), 1u);
  // One second short of the two minutes, so the next step finds the exact moment. The daily checks
  // below are pinned the same way, with 86399 seconds and then one more.
  EXPECT_FALSE(advanceStartsCheck(119s));
  EXPECT_TRUE(advanceStartsCheck(1s));
  for (int day = 0; day < 3; ++day) {
    EXPECT_EQ(clock->scheduledCount(), 1u);
    EXPECT_EQ(clock->untilNextTimer(), Duration(86400s));
    EXPECT_FALSE(advanceStartsCheck(86399s));
    EXPECT_TRUE(advanceStartsCheck(1s));
  }
}

TEST_F(ScheduleFixture, SwitchingOnChecksAtOnceAndArmsExactlyOneTimer) {
  service->setAutoCheck(true);
  EXPECT_TRUE(settings->boolean(UpdateService::autoCheckKey, false));
  // The check is under way before the executor has run anything, so switching on starts it
  // directly and not through a timer.
  EXPECT_TRUE(service->isChecking());
  service->setAutoCheck(true);  // joins the running check, still one timer
  EXPECT_EQ(clock->scheduledCount(), 1u);
  EXPECT_EQ(clock->untilNextTimer(), Duration(86400s));
  executor->runAll();
  EXPECT_FALSE(service->isChecking());
  EXPECT_TRUE(advanceStartsCheck(86400s));
  EXPECT_EQ(clock->scheduledCount(), 1u);
}

TEST_F(ScheduleFixture, SwitchingOffLeavesNoTimer) {
  service->setAutoCheck(true);
  executor->runAll();
  service->setAutoCheck(false);
  EXPECT_FALSE(service->autoCheck());
  EXPECT_EQ(clock->scheduledCount(), 0u);
  EXPECT_FALSE(advanceStartsCheck(200000s));
}

TEST_F(ScheduleFixture, TimerAfterAnotherWriterSwitchedOffDoesNothing) {
  service->setAutoCheck(true);
  executor->runAll();
  // Written past the service, so its timer stays armed. The setting has to be read again when the
  // timer fires, and no new timer may follow.
  settings->setBoolean(UpdateService::autoCheckKey, false);
  EXPECT_FALSE(advanceStartsCheck(86400s));
  EXPECT_EQ(clock->scheduledCount(), 0u);
}

TEST_F(ScheduleFixture, RescheduleReplacesTheTimer) {
  settings->setBoolean(UpdateService::autoCheckKey, true);
  service->schedule(500s);
  service->schedule(120s);
  EXPECT_EQ(clock->scheduledCount(), 1u);
  EXPECT_TRUE(advanceStartsCheck(120s));
  // Had the timer of 500 seconds survived, 380 seconds would be left here instead of a full day.
  EXPECT_EQ(clock->untilNextTimer(), Duration(86400s));
}

TEST_F(ScheduleFixture, TimerAfterTheServiceIsGoneDoesNothing) {
  settings->setBoolean(UpdateService::autoCheckKey, true);
  service->scheduleAtStartUp();
  // The armed timer must not keep the service alive, nor use it once it is gone.
  service.reset();
  clock->advance(120s);
  executor->runAll();
  EXPECT_EQ(clock->scheduledCount(), 0u);
}

TEST_F(ScheduleFixture, UnknownOwnVersionIsUnverifiedAndTouchesNothing) {
  std::vector<CheckOutcome> outcomes;
  service->check([&](CheckOutcome o) { outcomes.push_back(o); });
  service->check([&](CheckOutcome o) { outcomes.push_back(o); });
  EXPECT_TRUE(outcomes.empty()) << "answers are posted";
  executor->runAll();
  // The second call joins the check already running, yet each caller gets an answer of its own.
  EXPECT_EQ(outcomes, (std::vector<CheckOutcome>{CheckOutcome::unverified, CheckOutcome::unverified}));
  EXPECT_EQ(service->phase().get(), UpdatePhase::none);
}

TEST_F(ScheduleFixture, DownloadAndForgetOutsideTheirPhasesChangeNothing) {
  std::vector<UpdatePhase> seen;
  auto subscription = service->phase().subscribe([&](UpdatePhase p) { seen.push_back(p); });
  std::optional<std::optional<DownloadFailure>> answer;
  service->download([&](std::optional<DownloadFailure> f) { answer = f; });
  service->forgetDownload();
  executor->runAll();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  // The one entry is the value delivered on subscribing, so neither call touched the phase.
  EXPECT_EQ(seen, std::vector<UpdatePhase>{UpdatePhase::none});
  EXPECT_FALSE(service->isDownloading());
}

TEST_F(ScheduleFixture, ABuildWithoutUpdateKeysNeverChecksOnItsOwn) {
  service = makeService({});
  settings->setBoolean(UpdateService::autoCheckKey, true);
  service->scheduleAtStartUp();
  EXPECT_EQ(clock->scheduledCount(), 0u);
  // Switching on would normally check at once and arm the daily timer. Without keys only the
  // setting is stored.
  service->setAutoCheck(true);
  EXPECT_FALSE(service->isChecking());
  EXPECT_EQ(clock->scheduledCount(), 0u);
  EXPECT_TRUE(service->autoCheck()) << "the switch itself is kept";
  EXPECT_FALSE(advanceStartsCheck(200000s));
}
