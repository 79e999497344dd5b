// The program's own options, answered before the toolkit starts, and a start
// without a display, which ends with a sentence and status 1 rather than the
// toolkit's abort.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <map>

#include "FenwardenApp/CommandLine.hpp"

namespace kavri {
namespace {

using CommandLine::Request;

// The table fixes the precedence: help wins over the other requests and over an unknown option,
// and an unknown option wins over --lock-all. Names are compared whole, so "--helpful" is not
// help. The word after a toolkit option that takes a value belongs to that option, and a word
// without a dash is left alone.
TEST(CommandLine, OurOptionsAreFoundAmongTheToolkits) {
  const struct {
    std::vector<std::string_view> arguments;
    Request request;
  } cases[] = {
      {{}, Request::run},
      {{"-platform", "offscreen"}, Request::run},
      {{"--help"}, Request::help},
      {{"-h"}, Request::help},
      {{"--version"}, Request::version},
      {{"--lock-all"}, Request::lockAll},
      {{"--lock-all", "--help"}, Request::help},
      {{"--version", "-h"}, Request::help},
      {{"-platform", "xcb", "--version"}, Request::version},
      {{"--helpful"}, Request::unknownOption},
      {{"--bogus"}, Request::unknownOption},
      {{"-x"}, Request::unknownOption},
      {{"--lock-all", "--bogus"}, Request::unknownOption},
      {{"--bogus", "--help"}, Request::help},
      {{"-style", "Fusion", "-reverse", "--platform=xcb", "-display", ":0"}, Request::run},
      {{"-platform", "--bogus"}, Request::run},  // the platform's name, however odd
      {{"-reverse=1"}, Request::unknownOption},
      {{"somefile"}, Request::run},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The arguments are joined only to label a failure, since the cases carry no names.
    for (auto argument : c.arguments) shown += std::string(argument) + " ";
    EXPECT_EQ(CommandLine::requestOf(c.arguments), c.request) << shown;
  }
}

// Either display variable or a named platform is enough, and the platform may come from the
// environment or from either spelling of the option.
TEST(CommandLine, ADisplayOrAToolkitPlatformMustBeNamed) {
  using Environment = std::map<std::string, std::string>;
  const struct {
    const char* what;
    std::vector<std::string_view> arguments;
    Environment environment;
    bool missing;
  } cases[] = {
      {"nothing", {}, {}, true},
      {"X11", {}, {{"DISPLAY", ":0"}}, false},
      {"Wayland", {}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {"a platform by variable", {}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
      {"a platform by option", {"-platform", "offscreen"}, {}, false},
      {"a platform by long option", {"--platform=offscreen"}, {}, false},
      {"empty variables", {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
  };
  for (const auto& c : cases) {
    // The lookup answers an empty string for a variable that is not set, so unset and empty look
    // alike to the function, and both must count as no display.
    const auto missing = CommandLine::missingDisplay(c.arguments, [&](const char* name) {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? std::string() : found->second;
    });
    EXPECT_EQ(missing.has_value(), c.missing) << c.what;
  }
}

// The built program with the test's environment less its display.
struct Run {
  // The defaults describe a failed run, so a result that was never filled in cannot pass the
  // checks for a clean end.
  int status = -1;
  bool crashed = true;
  QString out;
  QString err;
};
Run runProgram(const QStringList& arguments, const std::map<QString, QString>& display) {
  auto environment = QProcessEnvironment::systemEnvironment();
  // All three variables go before the case's own are added; in the other order the case's display
  // would be removed as well. Without the removal, the outcome would depend on the machine running
  // the tests.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(QString::fromLatin1(name));
  for (const auto& [name, value] : display) environment.insert(name, value);
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(KAVRI_APP_EXECUTABLE), arguments);
  // False also when the program could not be started. The second wait lets the killed process end
  // before its QProcess is destroyed, and the empty result then reports a crash with status -1.
  if (!program.waitForFinished(60000)) {
    program.kill();
    program.waitForFinished();
    return {};
  }
  return {program.exitCode(), program.exitStatus() == QProcess::CrashExit,
          QString::fromLocal8Bit(program.readAllStandardOutput()), QString::fromLocal8Bit(program.readAllStandardError())};
}

TEST(CommandLine, TheProgramAnswersItsOptionsAndEndsCleanlyWithoutADisplay) {
  // The statuses tell the outcomes apart: 0 for an answered option, 1 for a display that is
  // missing or cannot be opened, 2 for an unknown option. The option cases run with no display at
  // all, so they also show that the answer comes before one is needed.
  const struct {
    const char* what;
    QStringList arguments;
    std::map<QString, QString> display;
    int status;
    QString says;  // in its output or errors
    // A word from Qt's own fatal message about platform plugins. No case overrides it, so its
    // absence is checked throughout.
    QString never = QStringLiteral("Reinstalling");
  } cases[] = {
      {"--help", {QStringLiteral("--help")}, {}, 0, QStringLiteral("Usage: FenwardenApp")},
      {"-h", {QStringLiteral("-h")}, {}, 0, QStringLiteral("--lock-all")},
      {"--version", {QStringLiteral("--version")}, {}, 0, QStringLiteral("KAVRI ")},
      {"no display", {}, {}, 1, QStringLiteral("no display here")},
      {"an unknown option", {QStringLiteral("--bogus")}, {}, 2, QStringLiteral("unknown option --bogus\n\nUsage:")},
      {"a display that is not there",
       {},
       {{QStringLiteral("DISPLAY"), QStringLiteral(":9731")}, {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}},
       1,
       QStringLiteral("the display could not be opened")},
  };
  for (const auto& c : cases) {
    const auto run = runProgram(c.arguments, c.display);
    // Checked apart from the status, because an exit code means nothing after a crash.
    EXPECT_FALSE(run.crashed) << c.what << ": " << run.err.toStdString();
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err.toStdString();
    // Both streams are searched together, so a case need not say which one carries the text.
    EXPECT_TRUE((run.out + run.err).contains(c.says)) << c.what << ": " << (run.out + run.err).toStdString();
    EXPECT_FALSE((run.out + run.err).contains(c.never)) << c.what << ": " << (run.out + run.err).toStdString();
  }
}

}  // namespace
}  // namespace kavri
