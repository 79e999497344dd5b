/*
 * Checks that tasks posted from another thread run later on the main thread in posting order, and
 * that posts have no effect once the application object is going or gone. The first test pumps the
 * event loop to let the queued tasks run. The second destroys the application object, so it does
 * its work in a death test's child process and reports through the exit code.
 */
#include "FenwardenApp/QtMainExecutor.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "AppTestSupport.hpp"
#include "FenwardenApp/PINPrompt.hpp"

namespace kavri {
namespace {

TEST(QtMainExecutor, TasksFromAnyThreadRunOnTheMainThreadInOrder) {
  auto executor = QtMainExecutor::create();
  std::vector<int> order;
  std::vector<bool> onMain;
  bool inlineRun = false;
  executor->post([&] { inlineRun = true; });
  EXPECT_FALSE(inlineRun);  // never inline
  std::thread worker([&] {
    EXPECT_FALSE(executor->isCurrent());
    for (int i = 0; i < 3; ++i) {
      executor->post([&, i] {
        order.push_back(i);
        onMain.push_back(QThread::currentThread() == QCoreApplication::instance()->thread() && executor->isCurrent());
      });
    }
  });
  // All three posts are made before the loop is pumped. The vectors need no lock, as only the
  // tasks, on the main thread, write to them.
  worker.join();
  ASSERT_TRUE(test::processUntil([&] { return order.size() == 3; }));
  EXPECT_TRUE(inlineRun);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));
}

// Key threads and blocking work still post while the application object is
// being destroyed and after: those tasks are dropped, never run on or sent to
// a freed object.
TEST(QtMainExecutorDeathTest, PostsDuringAndAfterTheApplicationsEndAreDropped) {
  // Exit code 3 or 4 means that a callback handed over after the end ran, 5 that the executor
  // still calls this thread current; only 0 passes.
  EXPECT_EXIT(
      {
        auto executor = QtMainExecutor::create();
        std::atomic<bool> stop = false;
        std::vector<std::thread> posters;
        for (int i = 0; i < 3; ++i) {
          posters.emplace_back([&] {
            while (!stop) {
              executor->post([] {});
              PINPrompt::showWaitingForTouch("KAVRI", PINPrompt::Purpose::unlock);
            }
          });
        }
        QThread::msleep(50);
        QApplication* app = qApp;
        app->~QApplication();
        executor->post([] { std::_Exit(3); });
        PINPrompt::showWaitingForInsert("KAVRI", [] { std::_Exit(4); });
        stop = true;
        for (auto& poster : posters) poster.join();
        std::_Exit(executor->isCurrent() ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavri
