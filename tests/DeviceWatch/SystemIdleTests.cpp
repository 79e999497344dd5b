/*
 * Plays the system services that report idle time and checks what SystemIdle makes of their
 * answers. Fake D-Bus services on a private bus stand in for logind and Mutter, and one test
 * starts a real Xvfb server. Environment variables steer the choice of source: the fixture clears
 * the desktop variables, then each test sets the session type and the bus addresses it needs. A
 * fake gets its properties or methods first, is started next, and must still be alive when
 * SystemIdle is asked.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "DeviceWatch/FakeBus.hpp"
#include "DeviceWatch/SystemIdle.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

// Gives a wall-clock time in microseconds since the epoch, the form logind uses for IdleSinceHint.
// For 90 seconds ago that is the current count minus 90,000,000.
std::uint64_t wallMicrosAgo(std::chrono::seconds ago) {
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>((now - ago).count());
}

// Both handlers capture their values by copy, because they run after this function has returned.
// The bool goes out as an int, which is what sd-bus reads from the argument list for type "b".
void serveSession(FakeBusService& logind, const std::string& path, bool idle, std::uint64_t since) {
  logind.onProperty(path, sessionInterface, "IdleHint", "b",
                    [idle](sd_bus_message* m) { return sd_bus_message_append(m, "b", static_cast<int>(idle)); });
  logind.onProperty(path, sessionInterface, "IdleSinceHint", "t",
                    [since](sd_bus_message* m) { return sd_bus_message_append(m, "t", since); });
}

// A private Xvfb server for the life of the object; display() is empty when
// none could be started.
class PrivateXServer {
 public:
  // The child inherits the pipe's write end and gets its number as text. The parent closes its own
  // copy after the spawn, so a server that dies early ends the poll with a hang-up instead of
  // using up the whole timeout.
  PrivateXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24", nullptr};
    if (::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    ::close(fds[1]);
    // It writes its display number once it accepts clients; a loaded
    // machine may take a while. (-noreset: it would otherwise reset its
    // idle time whenever its last client leaves.)
    pollfd ready{fds[0], POLLIN, 0};
    char buffer[16] = {};
    if (pid_ > 0 && ::poll(&ready, 1, 120000) == 1) {
      const auto n = ::read(fds[0], buffer, sizeof buffer - 1);
      // The line feed after the number is cut off: "99\n" is read as 3 bytes and gives ":99". A
      // hang-up reads 0 bytes and leaves the display empty.
      if (n > 0) display_ = ":" + std::string(buffer, static_cast<std::size_t>(n - (buffer[n - 1] == '\n')));
    }
    ::close(fds[0]);
  }
  ~PrivateXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

class Idle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  }
  PrivateBus bus;
  // Whatever the machine's session is, the test decides.
  ScopedEnv display{"DISPLAY", nullptr};
  ScopedEnv desktop{"XDG_CURRENT_DESKTOP", nullptr};
};

}  // namespace

// The 5 second tolerance covers the time between computing the timestamp and asking. In the second
// half the timestamp is just as old but the hint is off, so the result must be exactly zero.
TEST_F(Idle, LogindCountsIdleTimeOnlyWhileItsHintIsSet) {
  ScopedEnv session("XDG_SESSION_TYPE", "tty");
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  {
    // This scope ends the first service before the second one claims the same bus name.
    FakeBusService logind(bus.address(), login1);
    serveSession(logind, "/org/freedesktop/login1/session/auto", true, wallMicrosAgo(std::chrono::seconds(90)));
    ASSERT_TRUE(logind.start());
    EXPECT_NEAR(SystemIdle::seconds(), 90.0, 5.0);
  }
  FakeBusService logind(bus.address(), login1);
  serveSession(logind, "/org/freedesktop/login1/session/auto", false, wallMicrosAgo(std::chrono::seconds(90)));
  ASSERT_TRUE(logind.start());
  EXPECT_EQ(SystemIdle::seconds(), 0.0);
}

// Only the session c2 is served here, so 600 seconds can come only from following the user's
// Display property to that path.
TEST_F(Idle, OutsideASessionLogindIsAskedForTheUsersDisplaySession) {
  ScopedEnv session("XDG_SESSION_TYPE", nullptr);
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  FakeBusService logind(bus.address(), login1);
  logind.onProperty(
      "/org/freedesktop/login1/user/self", "org.freedesktop.login1.User", "Display", "(so)",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "(so)", "c2", "/org/freedesktop/login1/session/c2"); });
  serveSession(logind, "/org/freedesktop/login1/session/c2", true, wallMicrosAgo(std::chrono::seconds(600)));
  ASSERT_TRUE(logind.start());
  EXPECT_NEAR(SystemIdle::seconds(), 600.0, 5.0);
}

// The system bus address leads nowhere, so logind cannot supply the answer. Mutter replies in
// milliseconds: 90,000 become 90.0 seconds, compared closely as no clock is involved.
TEST_F(Idle, GnomeOnWaylandAsksMutter) {
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  ScopedEnv gnome("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  FakeBusService mutter(bus.address(), "org.gnome.Mutter.IdleMonitor");
  mutter.onMethod(
      "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor", "GetIdletime",
      [](sd_bus_message*, sd_bus_message* reply) { return sd_bus_message_append(reply, "t", std::uint64_t{90'000}); });
  ASSERT_TRUE(mutter.start());
  EXPECT_DOUBLE_EQ(SystemIdle::seconds(), 90.0);
}

// Both bus addresses name the same private daemon. It has no owner for Mutter's name, so that call
// fails on a working bus.
TEST_F(Idle, GnomeOnWaylandWithoutMutterFallsBackToLogind) {
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  ScopedEnv gnome("XDG_CURRENT_DESKTOP", "GNOME");
  ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  FakeBusService logind(bus.address(), login1);
  serveSession(logind, "/org/freedesktop/login1/session/auto", true, wallMicrosAgo(std::chrono::seconds(30)));
  ASSERT_TRUE(logind.start());
  EXPECT_NEAR(SystemIdle::seconds(), 30.0, 5.0);
}

TEST_F(Idle, WithoutASessionTypeAnXDisplayIsAskedForItsIdleTime) {
  ScopedEnv session("XDG_SESSION_TYPE", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  PrivateXServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  // Declared after the server, so it goes out of scope before the server is stopped.
  ScopedEnv serverDisplay("DISPLAY", server.display().c_str());
  // Nobody touches the new server: its idle time grows from its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto idle = SystemIdle::measured();
  ASSERT_TRUE(idle.has_value());
  EXPECT_GE(*idle, 1.0);
  EXPECT_GE(SystemIdle::seconds(), 1.0);
}

// The two calls differ when no source answers: measured() returns no value, while seconds() turns
// that into 0.0. The test covers a bus that cannot be reached and one that works but has no
// logind.
TEST_F(Idle, NothingThatAnswersReadsAsZero) {
  ScopedEnv session("XDG_SESSION_TYPE", "x11");  // but no display to ask
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(SystemIdle::seconds(), 0.0);
  EXPECT_EQ(SystemIdle::measured(), std::nullopt);
  ScopedEnv empty("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());  // a bus without logind
  EXPECT_EQ(SystemIdle::seconds(), 0.0);
  EXPECT_EQ(SystemIdle::measured(), std::nullopt);
}
