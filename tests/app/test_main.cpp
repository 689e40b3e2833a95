// Entry point of the app tests: one QApplication, named as the program names
// itself. Death tests fork this process, so the child has the same windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

#include "app/qt_window_system.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "fast");
  // No display is needed; test discovery at build time runs without the
  // environment the tests are registered with.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName(qel::kApplicationTitle);
  return RUN_ALL_TESTS();
}
