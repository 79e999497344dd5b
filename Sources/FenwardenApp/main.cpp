// FenwardenApp: the tray application. Answers the options that need no
// display, builds the application object, and runs the application's parts
// in it (AppComposition).
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "FenwardenApp/AppComposition.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/CommandLine.hpp"
#include "FenwardenApp/InstanceChannel.hpp"
#include "UpdateKit/UpdateBuild.hpp"

namespace {

std::vector<std::string_view> argumentsOf(int argc, char** argv) { return {argv + std::min(argc, 1), argv + argc}; }

int printVersion() {
  const auto version = kavri::UpdateBuild::runningVersion();
  std::printf("KAVRI %s\n", version ? version->description().c_str() : "(version unknown)");
  return 0;
}

// The toolkit ends the process with abort() when the display it was given
// cannot be opened; while the application object is built, that becomes a
// sentence and status 1, as the manual page promises.
void failedStart(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return;
  }
  // The toolkit's own sentence blames its installation ("Reinstalling the
  // application may fix this problem"), which is not the matter here: the
  // lines it logged before this one say which display it tried.
  static_cast<void>(message);
  std::fputs("FenwardenApp: the display could not be opened: start KAVRI in a desktop session\n", stderr);
  std::_Exit(1);
}

// `FenwardenApp --lock-all`: asks the instance that runs to lock every
// drive, and ends. Needs no display, so it works from any shortcut.
int lockAll(int argc, char** argv) {
  QCoreApplication core(argc, argv);
  if (kavri::InstanceChannel::ask(kavri::InstanceChannel::Request::lockAll)) return 0;
  std::fputs("KAVRI is not running here: there is no drive to lock.\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = argumentsOf(argc, argv);
  switch (kavri::CommandLine::requestOf(arguments)) {
    case kavri::CommandLine::Request::help:
      std::fputs(kavri::CommandLine::helpText().c_str(), stdout);
      return 0;
    case kavri::CommandLine::Request::version:
      return printVersion();
    case kavri::CommandLine::Request::lockAll:
      return lockAll(argc, argv);
    case kavri::CommandLine::Request::unknownOption:
      std::fprintf(stderr, "FenwardenApp: unknown option %s\n\n%s",
                   kavri::CommandLine::unknownOption(arguments).value_or("").c_str(),
                   kavri::CommandLine::helpText().c_str());
      return 2;
    case kavri::CommandLine::Request::run:
      break;
  }
  if (const auto missing = kavri::CommandLine::missingDisplay(arguments, [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
      })) {
    std::fprintf(stderr, "FenwardenApp: %s\n", missing->c_str());
    return 1;
  }
  const auto previousHandler = qInstallMessageHandler(failedStart);
  QApplication app(argc, argv);
  qInstallMessageHandler(previousHandler);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("KAVRI"));
  QApplication::setDesktopFileName(QStringLiteral(KAVRI_BUNDLE_ID));
  // "About KAVRI" shows the same version the update check compares.
  if (const auto version = kavri::UpdateBuild::runningVersion()) {
    QApplication::setApplicationVersion(QString::fromStdString(version->description()));
  }
  kavri::AppFont::applyToApplication();

  kavri::AppComposition composition;
  return composition.run();
}
