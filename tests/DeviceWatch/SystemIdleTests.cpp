#include <gtest/gtest.h>

#include <chrono>

#include "DeviceWatch/FakeBus.hpp"
#include "DeviceWatch/SystemIdle.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

std::uint64_t wallMicrosAgo(std::chrono::seconds ago) {
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>((now - ago).count());
}

void serveSession(FakeBusService& logind, const std::string& path, bool idle, std::uint64_t since) {
  logind.onProperty(path, sessionInterface, "IdleHint", "b",
                    [idle](sd_bus_message* m) { return sd_bus_message_append(m, "b", static_cast<int>(idle)); });
  logind.onProperty(path, sessionInterface, "IdleSinceHint", "t",
                    [since](sd_bus_message* m) { return sd_bus_message_append(m, "t", since); });
}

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

TEST_F(Idle, LogindCountsIdleTimeOnlyWhileItsHintIsSet) {
  ScopedEnv session("XDG_SESSION_TYPE", "tty");
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  {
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

TEST_F(Idle, NothingThatAnswersReadsAsZero) {
  ScopedEnv session("XDG_SESSION_TYPE", "x11");  // but no display to ask
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(SystemIdle::seconds(), 0.0);
  ScopedEnv empty("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());  // a bus without logind
  EXPECT_EQ(SystemIdle::seconds(), 0.0);
}
