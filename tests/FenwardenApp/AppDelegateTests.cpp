/*
 * Checks which steps the application takes at launch and on quitting, and in what order. In most
 * tests the services, the model and the guard starter only write a word into one shared log, so a
 * whole run can be compared as a list. The quit tests hold back the end of the lock step and
 * release it by hand. The last two tests use a real registry and settings store over a scratch
 * folder, to see that a damaged settings file and the drives listed in it survive a launch.
 */
#include "FenwardenApp/AppDelegate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AppModel.hpp"
#include "FenwardenApp/GuardLauncher.hpp"
#include "FenwardenApp/PINPrompt.hpp"
#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "FenwardenCore/Concurrency/ManualExecutor.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/LegacyMigration.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {
namespace {

using namespace std::chrono_literals;

// Records what the delegate asks of the model and does none of it. The log is held by reference
// and must outlive the model.
class FakeModel final : public AppModel {
 public:
  explicit FakeModel(std::vector<std::string>& log) : log_(log) {}
  void start() override { log_.push_back("registry start"); }
  bool hasVaults() const override { return vaults; }
  void lockAllForQuit(std::function<void()> done) override {
    log_.push_back("lockAllForQuit");
    // Kept and not called, so the test decides when locking has ended and can look at the time in
    // between.
    pendingDone = std::move(done);
  }
  void panicLock() override { log_.push_back("panic"); }
  void discardPendingCreate() override { log_.push_back("discard new drive"); }

  // False lets a quit go straight to terminating; true sends it through lockAllForQuit.
  bool vaults = false;
  std::function<void()> pendingDone;

 private:
  std::vector<std::string>& log_;
};

// Starts no process. The exit callback is dropped, so the launcher is never told that a guard has
// ended.
class CountingStarter final : public GuardStarter {
 public:
  explicit CountingStarter(std::vector<std::string>& log) : log_(log) {}
  std::unique_ptr<GuardProcess> start(const std::filesystem::path&, const std::vector<std::string>& args,
                                      std::function<void()>) override {
    // Logs the first argument, which is the number the fixture gave the launcher, so a start reads
    // "guard 777".
    log_.push_back("guard " + args.at(0));
    return std::make_unique<GuardProcess>();
  }

 private:
  std::vector<std::string>& log_;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  AppDelegateTest() : settings(test::scratchFolder("settings") / "settings.json") {}

  // Passing false makes the instance lock look taken, as it is for a second instance.
  AppDelegate::Services services(bool lockFree = true) {
    AppDelegate::Services s;
    // A bare pointer: the fixture owns the store and outlives the delegate, which is a local of
    // the test.
    s.settings = &settings;
    s.model = model;
    s.guard = guard;
    // lockFree is captured by value, because the delegate calls this after services() has
    // returned.
    s.acquireInstanceLock = [this, lockFree] {
      log.push_back("lock");
      return lockFree;
    };
    s.reachRunningInstance = [this] { log.push_back("reach running instance"); };
    s.waitForPreviousGuard = [this] { log.push_back("wait for guard"); };
    s.enableHeaderMirror = [this] { log.push_back("header mirror"); };
    s.migrateLegacySettings = [this] { log.push_back("migrate"); };
    s.cleanupStaleWrappers = [this] { log.push_back("wrappers"); };
    s.createUpdateService = [this] { log.push_back("update service"); };
    s.scheduleUpdateCheck = [this](std::chrono::seconds after) {
      log.push_back("update check in " + std::to_string(after.count()));
    };
    s.createStatusMenu = [this] { log.push_back("status menu"); };
    s.showWelcome = [this] { log.push_back("welcome"); };
    s.terminate = [this] { log.push_back("terminate"); };
    return s;
  }

  // The prompt is reached through static calls, so one left open would carry over to the next
  // test.
  void TearDown() override { PINPrompt::resetForTesting(); }

  // Members are initialised in the order they are declared. The log comes before the model and the
  // guard, which take it by reference, and clock and main come before the guard, which is given
  // both.
  std::vector<std::string> log;
  SettingsStore settings;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>(log);
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::shared_ptr<ManualExecutor> main = ManualExecutor::create();
  std::shared_ptr<GuardLauncher> guard = GuardLauncher::create(
      main, clock, std::make_shared<CountingStarter>(log), [] { return std::filesystem::path("/g"); }, 777);
};

TEST_F(AppDelegateTest, FirstLaunchRunsEveryStepInOrderAndShowsTheWelcomeOnce) {
  AppDelegate delegate(services());
  EXPECT_TRUE(delegate.applicationDidFinishLaunching());
  // The whole list is compared, so a missing, extra or swapped step fails. No update check
  // appears, since the setting for it was not made.
  EXPECT_EQ(log, (std::vector<std::string>{"lock", "wait for guard", "guard 777", "header mirror", "migrate",
                                           "wrappers", "registry start", "update service", "status menu", "welcome"}));
  EXPECT_TRUE(settings.boolean(AppDelegate::welcomeShownKey, false));

  log.clear();
  // A second delegate over the same settings, as on the next launch; the stored flag must keep the
  // welcome away.
  AppDelegate again(services());
  again.applicationDidFinishLaunching();
  EXPECT_EQ(std::count(log.begin(), log.end(), "welcome"), 0);
}

TEST_F(AppDelegateTest, AutomaticUpdateChecksStartTwoMinutesAfterLaunch) {
  settings.setBoolean(AppDelegate::autoCheckUpdatesKey, true);
  // Marks the welcome as seen, so that it does not add a step to the list below.
  settings.setBoolean(AppDelegate::welcomeShownKey, true);
  AppDelegate delegate(services());
  delegate.applicationDidFinishLaunching();
  // The delay is logged in seconds, so two minutes read as 120.
  EXPECT_EQ(log, (std::vector<std::string>{"lock", "wait for guard", "guard 777", "header mirror", "migrate",
                                           "wrappers", "registry start", "update service", "update check in 120",
                                           "status menu"}));
}

TEST_F(AppDelegateTest, ASecondInstanceShowsTheFirstTerminatesAndTouchesNothing) {
  AppDelegate delegate(services(false));
  // False tells the caller not to go on; the log shows that no guard was started and no registry
  // opened.
  EXPECT_FALSE(delegate.applicationDidFinishLaunching());
  EXPECT_EQ(log, (std::vector<std::string>{"lock", "reach running instance", "terminate"}));
  // The welcome flag is still unset, so the instance that gave way has not used up the user's
  // first launch.
  EXPECT_FALSE(settings.contains(AppDelegate::welcomeShownKey));
}

TEST_F(AppDelegateTest, QuittingWithoutDrivesTerminatesAtOnce) {
  AppDelegate delegate(services());
  delegate.applicationDidFinishLaunching();
  // Drops the launch steps, so that the list below holds only what quitting does.
  log.clear();
  delegate.requestQuit();
  EXPECT_EQ(log, (std::vector<std::string>{"discard new drive", "terminate"}))
      << "a drive made but not confirmed is discarded as its window's close does";
  EXPECT_TRUE(guard->stopped());
}

TEST_F(AppDelegateTest, QuittingWithAStuckDriveWaitsForTheLockStep) {
  model->vaults = true;
  AppDelegate delegate(services());
  delegate.applicationDidFinishLaunching();
  log.clear();
  delegate.requestQuit();
  // The callback is still held by the model, so "terminate" must not be there yet.
  EXPECT_EQ(log, (std::vector<std::string>{"discard new drive", "lockAllForQuit"}));
  // The guard launcher is stopped as soon as quitting begins, not when the drives are locked.
  EXPECT_TRUE(guard->stopped());
  // Ctrl+Q again, or a signal, while the drive is still being detached.
  delegate.requestQuit();
  // The second request adds nothing: the drives are not locked twice, and the program does not end
  // before the first lock step is done.
  EXPECT_EQ(log, (std::vector<std::string>{"discard new drive", "lockAllForQuit"}));
  ASSERT_TRUE(model->pendingDone);
  model->pendingDone();
  EXPECT_EQ(log, (std::vector<std::string>{"discard new drive", "lockAllForQuit", "terminate"}));
}

TEST_F(AppDelegateTest, AfterQuittingBeganAnExitedGuardIsNotRestarted) {
  AppDelegate delegate(services());
  delegate.applicationDidFinishLaunching();
  // With drives present the quit stops at the lock step, whose callback is never called here, so
  // the test looks at an application that is still quitting.
  model->vaults = true;
  delegate.requestQuit();
  log.clear();
  // Asks for a guard after the launcher was stopped. Neither this call nor a delayed restart
  // within the next minute may log a start.
  guard->launch();
  clock->advance(1min);
  main->runAll();
  EXPECT_TRUE(log.empty());
}

TEST_F(AppDelegateTest, QuittingReleasesAThreadWaitingForAPIN) {
  AppDelegate delegate(services());
  delegate.applicationDidFinishLaunching();
  // request() blocks its caller, so it runs on a thread of its own while this one keeps the event
  // loop going for the prompt.
  auto answer = std::async(std::launch::async, [] { return PINPrompt::request("KAVRI", PINPrompt::Purpose::unlock); });
  ASSERT_TRUE(test::processUntil([] { return PINPrompt::isPresenting(); }));
  delegate.requestQuit();
  // Polls with a zero wait while events are processed. Calling get() here at once would stop the
  // event loop, which the other thread may still need in order to be released.
  ASSERT_TRUE(test::processUntil(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // An empty result means that no PIN was given, so the waiting thread does not take quitting for
  // an entry.
  EXPECT_FALSE(answer.get().has_value());
}

// The registry as the application starts it, telling the test when its
// start-up has ended.
class StartedModel final : public AppModel {
 public:
  explicit StartedModel(std::shared_ptr<VaultRegistry> registry) : registry_(std::move(registry)) {}
  void start() override {
    // The registry may finish after start() has returned, so the tests process events until this
    // flag is set.
    registry_->start([this] { started = true; });
  }
  bool hasVaults() const override { return !registry_->vaults.get().empty(); }
  void lockAllForQuit(std::function<void()> done) override { registry_->lockAllForQuit(std::move(done)); }
  void panicLock() override {}
  void discardPendingCreate() override {}
  bool started = false;

 private:
  std::shared_ptr<VaultRegistry> registry_;
};

// Reads in binary, so the comparison is byte for byte. A file that cannot be opened gives an empty
// string.
std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A settings file cut short by one byte, then the application's own start-up
// over a scratch configuration folder: the migration, the registry and the
// welcome run, and the user's file must outlive them, kept beside the new one.
TEST(AppStartUpSettings, ADamagedSettingsFileIsKeptAndNotReplacedByDefaults) {
  const auto config = test::scratchFolder("config");
  const char* before = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may make the pointer from getenv invalid. Later the pointer is
  // only compared with null.
  const std::string previous = before ? before : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const auto file = SettingsStore::defaultFile();
  // Stops the test unless the default file lies two levels down in the scratch folder, so that it
  // cannot write to the user's own settings.
  ASSERT_EQ(file.parent_path().parent_path(), config);
  std::filesystem::create_directories(file.parent_path());
  const std::string whole = R"({"vaultPaths":["/home/u/KAVRI/a.kavri"],"idleLockMinutes":5,"welcomeShown":true})";
  // Takes off the closing brace, so the text is no longer valid JSON although every value is still
  // in it.
  const std::string damaged = whole.substr(0, whole.size() - 1);
  std::ofstream(file, std::ios::binary) << damaged;

  auto settings = std::make_shared<SettingsStore>(SettingsStore::defaultFile());
  auto model = std::make_shared<StartedModel>(test::appRegistry(settings, test::unwatchedParts()));
  AppDelegate::Services s;
  // The delegate and the registry work on the same store; the shared pointer above keeps it alive
  // for both.
  s.settings = settings.get();
  s.model = model;
  s.migrateLegacySettings = [settings] { LegacyMigration::migrateIfNeeded(*settings); };
  AppDelegate delegate(std::move(s));
  ASSERT_TRUE(delegate.applicationDidFinishLaunching());
  ASSERT_TRUE(test::processUntil([&] { return model->started; }));

  const auto kept = settings->damagedCopy();
  ASSERT_TRUE(kept.has_value()) << "the damaged file was not kept";
  EXPECT_EQ(kept->parent_path(), file.parent_path());
  EXPECT_TRUE(kept->filename().string().starts_with("settings.json.damaged-")) << *kept;
  EXPECT_EQ(fileText(*kept), damaged);
  // A launch alone must not write the file again, for defaults written now would take the place of
  // the user's values.
  EXPECT_FALSE(std::filesystem::exists(file)) << "start-up wrote defaults: " << fileText(file);

  // The user's first change writes the settings; the kept copy stays.
  settings->setInteger(VaultRegistry::idleLockMinutesKey, 30);
  // A new store reads from the disk, so this shows that the change was written and not only kept
  // in memory.
  EXPECT_EQ(SettingsStore(file).integer(VaultRegistry::idleLockMinutesKey, 0), 30);
  EXPECT_EQ(fileText(*kept), damaged);

  // Puts the variable back for the tests that follow. One that was not set is removed, since set
  // to empty is not the same as unset.
  if (before) {
    ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// The same start-up over a damaged settings file whose last good copy lists
// two drives: the registry lists them again, the user is told once, and the
// user's next change keeps them in the file.
TEST(AppStartUpSettings, ADamagedSettingsFileComesBackFromItsLastGoodCopyAndTheDrivesStay) {
  const auto config = test::scratchFolder("config");
  const auto file = config / "Kavri" / "settings.json";
  const std::vector<std::string> drives = {(config / "a.kavri").string(), (config / "b.kavri").string()};
  {
    // Writes the settings in the normal way, which also leaves the last good copy that the launch
    // below restores from.
    SettingsStore earlier(file);
    earlier.setStrings(VaultRegistry::defaultsKey, drives);
    earlier.setBoolean(AppDelegate::welcomeShownKey, true);
  }
  // Damages only the main file: the text stops inside the array, on a byte that UTF-8 does not
  // allow.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\n  \"vaultPaths\": [\xff";

  auto settings = std::make_shared<SettingsStore>(file);
  auto registry = test::appRegistry(settings, test::unwatchedParts());
  auto model = std::make_shared<StartedModel>(registry);
  int told = 0;
  bool welcomed = false;
  AppDelegate::Services s;
  s.settings = settings.get();
  s.model = model;
  // Counts a call only if the store really reports a restoration, so the 1 below means told once
  // and with good reason.
  s.tellSettingsRestored = [&] { told += settings->restoration() ? 1 : 0; };
  s.showWelcome = [&] { welcomed = true; };
  AppDelegate delegate(std::move(s));
  ASSERT_TRUE(delegate.applicationDidFinishLaunching());
  ASSERT_TRUE(test::processUntil([&] { return model->started; }));
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(welcomed) << "a user with drives is not greeted as a new one";
  // Neither drive file was ever created, so both paths stay unresolved, in their old order, and
  // are not dropped.
  EXPECT_EQ(registry->unresolvedPaths(), drives) << "the drives are listed, though not there now";

  settings->setInteger(VaultRegistry::idleLockMinutesKey, 30);
  EXPECT_EQ(SettingsStore(file).strings(VaultRegistry::defaultsKey), drives);
  // The last good copy must list the drives too, or a second damage to the file would lose them.
  EXPECT_EQ(SettingsStore(SettingsStore::lastGoodFile(file)).strings(VaultRegistry::defaultsKey), drives);
}

}  // namespace
}  // namespace kavri
