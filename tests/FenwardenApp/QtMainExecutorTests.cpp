#include "FenwardenApp/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "AppTestSupport.hpp"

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
  worker.join();
  ASSERT_TRUE(test::processUntil([&] { return order.size() == 3; }));
  EXPECT_TRUE(inlineRun);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace kavri
