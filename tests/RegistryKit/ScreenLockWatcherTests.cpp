// The screen-lock watcher against stand-in services on private buses: logind
// for this process's session, and the desktops' screen savers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DeviceWatch/FakeBus.hpp"
#include "RegistryKit/ScreenLockWatcher.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* ownSession = "/org/freedesktop/login1/session/_31";
constexpr const char* otherSession = "/org/freedesktop/login1/session/_32";

bool eventually(const std::function<bool()>& done) {
  // The 300 s are only the limit for giving up: the loop ends within about 5 ms of the condition
  // turning true.
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Asked once more, so a condition met during the last sleep still counts.
  return done();
}

class ScreenLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, which would otherwise use the null
    // service pointers.
    if (system.address().empty() || session.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
    logind = std::make_unique<FakeBusService>(system.address(), "org.freedesktop.login1");
    logind->onMethod("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
                     [](sd_bus_message* call, sd_bus_message* reply) {
                       std::uint32_t pid = 0;
                       if (sd_bus_message_read(call, "u", &pid) < 0) return -1;
                       // A lookup with any pid but this process's gets the other session, so a
                       // watcher asking for the wrong process would miss the Lock on ownSession.
                       return sd_bus_message_append(reply, "o", pid == static_cast<std::uint32_t>(::getpid())
                                                                     ? ownSession
                                                                     : otherSession);
                     });
    ASSERT_TRUE(logind->start());
    gnome = std::make_unique<FakeBusService>(session.address(), "org.gnome.ScreenSaver");
    ASSERT_TRUE(gnome->start());
    freedesktop = std::make_unique<FakeBusService>(session.address(), "org.freedesktop.ScreenSaver");
    ASSERT_TRUE(freedesktop->start());
    // Made after all three services have started, so their names are there to be found when it
    // connects.
    watcher = std::make_unique<ScreenLockWatcher>([this] { ++locks; },
                                                  ScreenLockWatcher::Options{system.address(), session.address()});
    watcher->start();
  }

  void lockSession(const char* path) {
    logind->emitSignal(path, "org.freedesktop.login1.Session", "Lock", [](sd_bus_message*) { return 0; });
  }
  void saverActive(FakeBusService& saver, const char* path, const char* interface, bool active) {
    // The "b" type reads an int from the variadic arguments, hence the cast.
    saver.emitSignal(path, interface, "ActiveChanged",
                     [active](sd_bus_message* m) { return sd_bus_message_append(m, "b", static_cast<int>(active)); });
  }
  // A signal that must not count is followed by one that must, so the test
  // knows the first was delivered and ignored.
  void expectLocks(int n) { EXPECT_TRUE(eventually([&] { return locks.load() == n; })) << locks.load(); }

  // Members are destroyed in reverse order: the watcher goes first, while the counter its callback
  // increments, the services and both buses still exist.
  PrivateBus system;
  PrivateBus session;
  std::unique_ptr<FakeBusService> logind;
  std::unique_ptr<FakeBusService> gnome;
  std::unique_ptr<FakeBusService> freedesktop;
  // Atomic because the test thread only sleeps and polls, so the increments come from another
  // thread.
  std::atomic<int> locks{0};
  std::unique_ptr<ScreenLockWatcher> watcher;
};

}  // namespace

// The count is never reset: five signals are sent, two must be ignored, and the expected totals
// run 1, 2, 3.
TEST_F(ScreenLock, EachDesktopsWayOfSayingItIsHeardOnce) {
  lockSession(otherSession);  // another user's session: not ours
  lockSession(ownSession);
  expectLocks(1);
  saverActive(*gnome, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", false);  // unlocking
  saverActive(*gnome, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", true);
  expectLocks(2);
  saverActive(*freedesktop, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", true);
  expectLocks(3);
  watcher->stop();
}

// There is nothing to compare: the test passes when start and stop both return without throwing,
// though neither address has a socket.
TEST(ScreenLockWithoutBuses, NothingToHearIsNoFailure) {
  ScreenLockWatcher watcher([] {}, ScreenLockWatcher::Options{"unix:path=/nonexistent/bus", "unix:path=/nonexistent/bus"});
  watcher.start();
  watcher.stop();
}
