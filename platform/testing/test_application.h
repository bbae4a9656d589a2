#pragma once
// The one Qt application object of a test or bench binary: QCoreApplication,
// QGuiApplication or QApplication, as the code under test needs. Made at the
// first call (when the binary has none yet) and kept for the binary's life,
// because Qt wants its argc and argv to outlive it.

#include <QCoreApplication>

namespace testing_support {

template <class Application>
Application& TestApplication() {
  static int argc = 1;
  static char name[] = "qbx_test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new Application(argc, argv);
  return *static_cast<Application*>(QCoreApplication::instance());
}

}  // namespace testing_support
