// The lock question on a real X server, where any client may destroy any
// window: one destroyed by another program ends as a question closed
// unanswered. The drive stays unlocked, nothing is closed, no modal run is
// left blocking the application, and the application goes on.
#include <QApplication>
#include <QPointer>

#include <optional>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/LockQuestion.hpp"

namespace kavri {
namespace {

// Destroys the window as another program does, over a connection of its own.
bool destroyFromOutside(WId window) {
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(other)) {
    xcb_disconnect(other);
    return false;
  }
  xcb_generic_error_t* error =
      xcb_request_check(other, xcb_destroy_window_checked(other, static_cast<xcb_window_t>(window)));
  const bool done = error == nullptr;
  free(error);
  xcb_disconnect(other);
  return done;
}

TEST(LockQuestionX11, AQuestionAnotherProgramDestroysKeepsTheDriveUnlocked) {
  bool quitAsked = false;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quitAsked = true; });
  std::optional<bool> answered;
  int answers = 0;
  LockQuestion::ask("x1", "Work", {{4101, "soffice"}}, [&](bool yes) {
    answered = yes;
    ++answers;
  });
  ASSERT_TRUE(test::processUntil([] {
    auto* a = LockQuestion::questionFor("x1");
    return a && a->isVisible() && a->internalWinId();
  }));
  QPointer<AlertDialog> question(LockQuestion::questionFor("x1"));
  ASSERT_EQ(QApplication::activeModalWidget(), question.data());

  ASSERT_TRUE(destroyFromOutside(question->internalWinId()));
  EXPECT_TRUE(test::processUntil([&] { return answered.has_value(); }, 60000)) << "the question never ended";
  EXPECT_EQ(answered, std::optional<bool>(false)) << "programs were closed though nobody answered";
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(LockQuestion::questionFor("x1"), nullptr);
  EXPECT_TRUE(test::processUntil([] { return QApplication::activeModalWidget() == nullptr; }, 60000))
      << "a modal run outlived its window";
  EXPECT_FALSE(quitAsked);

  // The next Lock asks again, in a window of its own.
  LockQuestion::ask("x1", "Work", {{4101, "soffice"}}, [&](bool yes) { answered = yes; });
  EXPECT_TRUE(test::processUntil([] {
    auto* a = LockQuestion::questionFor("x1");
    return a && a->isVisible();
  }));
  LockQuestion::resetForTesting();
}

}  // namespace
}  // namespace kavri
