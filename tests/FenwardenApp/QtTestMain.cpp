// The tests' entry: one QApplication for the whole binary, as the windows
// under test need it, then GoogleTest.
#include <QApplication>

#include <gtest/gtest.h>

#include "FenwardenApp/AppFont.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // Drawn as the application draws them.
  kavri::AppFont::applyToApplication();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
