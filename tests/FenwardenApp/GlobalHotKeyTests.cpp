// The panic shortcut on a real X server (a private Xvfb): a key press sent
// from another program reaches the handler, whichever lock keys are on.
#include "FenwardenApp/GlobalHotKey.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "AppTestSupport.hpp"

namespace kavri {
namespace {

bool press(const QString& keys) {
  return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}) == 0;
}

TEST(GlobalHotKeyX11, CtrlAltSuperLReachesTheHandler) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  int fired = 0;
  int sentinel = 0;
  auto shortcut = GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [&] { ++fired; });
  ASSERT_NE(shortcut, nullptr);
  // X delivers events in order: once a later shortcut has fired, every
  // earlier key press has been seen.
  auto marker = GlobalHotKey::create(0x006d /* m */, GlobalHotKey::panicModifiers, [&] { ++sentinel; });
  ASSERT_NE(marker, nullptr);
  ASSERT_TRUE(press(QStringLiteral("ctrl+alt+super+l")));
  EXPECT_TRUE(test::processUntil([&] { return fired == 1; }));
  // Other combinations of the key do nothing.
  ASSERT_TRUE(press(QStringLiteral("ctrl+alt+l")));
  ASSERT_TRUE(press(QStringLiteral("ctrl+super+l")));
  ASSERT_TRUE(press(QStringLiteral("ctrl+alt+super+shift+l")));
  ASSERT_TRUE(press(QStringLiteral("ctrl+alt+super+m")));
  ASSERT_TRUE(test::processUntil([&] { return sentinel == 1; }));
  EXPECT_EQ(fired, 1);
  // With Caps Lock or Num Lock on, the shortcut still works.
  for (const char* lockKey : {"Caps_Lock", "Num_Lock"}) {
    ASSERT_TRUE(press(QString::fromLatin1(lockKey)));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+super+l")));
    ASSERT_TRUE(press(QString::fromLatin1(lockKey)));
  }
  EXPECT_TRUE(test::processUntil([&] { return fired == 3; }));
}

TEST(GlobalHotKeyX11, ShortcutsAreNumberedAndReleasingOneKeepsTheOther) {
  int first = 0;
  int second = 0;
  auto a = GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [&] { ++first; });
  auto b = GlobalHotKey::create(0x006b /* k */, GlobalHotKey::panicModifiers, [&] { ++second; });
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id(), a->id() + 1);
  a.reset();
  ASSERT_TRUE(press(QStringLiteral("ctrl+alt+super+k")));
  EXPECT_TRUE(test::processUntil([&] { return second == 1; }));
  EXPECT_EQ(first, 0);
}

// The last shortcut released from its own action takes the event filter with
// it while the filter is still running; a later shortcut works again.
TEST(GlobalHotKeyX11, AnActionMayReleaseTheLastShortcut) {
  int fired = 0;
  std::unique_ptr<GlobalHotKey> shortcut;
  shortcut = GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [&] {
    ++fired;
    shortcut.reset();
  });
  ASSERT_NE(shortcut, nullptr);
  ASSERT_TRUE(press(QStringLiteral("ctrl+alt+super+l")));
  ASSERT_TRUE(test::processUntil([&] { return fired == 1; }));
  EXPECT_EQ(shortcut, nullptr);

  int again = 0;
  auto next = GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [&] { ++again; });
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(press(QStringLiteral("ctrl+alt+super+l")));
  EXPECT_TRUE(test::processUntil([&] { return again == 1; }));
  EXPECT_EQ(fired, 1);
}

TEST(GlobalHotKeyX11, AShortcutAnotherProgramHoldsIsRefused) {
  // Another X client holds Ctrl+Alt+Super+J first.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const xcb_setup_t* setup = xcb_get_setup(other);
  const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      other, xcb_get_keyboard_mapping(other, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
      nullptr);
  ASSERT_NE(map, nullptr);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  xcb_keycode_t j = 0;
  for (int code = 0; code <= setup->max_keycode - setup->min_keycode && !j; ++code) {
    if (syms[code * map->keysyms_per_keycode] == 0x006a) j = static_cast<xcb_keycode_t>(setup->min_keycode + code);
  }
  std::free(map);
  ASSERT_NE(j, 0);
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, GlobalHotKey::panicModifiers, j,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            nullptr);

  auto refused = GlobalHotKey::create(0x006a, GlobalHotKey::panicModifiers, [] {});
  EXPECT_EQ(refused, nullptr);
  // The refused one used up its number.
  auto next = GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [] {});
  ASSERT_NE(next, nullptr);
  xcb_disconnect(other);
}

}  // namespace
}  // namespace kavri
