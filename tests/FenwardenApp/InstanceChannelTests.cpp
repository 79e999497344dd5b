// A second start of the real program reaches the instance that runs, over
// the session bus: without arguments it brings that instance forward, with
// --lock-all it has it lock every drive. Here this test process is the
// running instance: it holds the single-instance lock and serves the bus
// name, so the program's second start is exercised without a guard.
#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/InstanceChannel.hpp"
#include "FenwardenApp/SingleInstanceLock.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"

namespace kavri {
namespace {

struct ProgramRun {
  bool finished = false;
  int exitCode = -1;
  QString standardError;
};

// Runs the program to its end while this process keeps answering the bus;
// one that runs on is ended (and reported as not finished).
ProgramRun runProgram(const QStringList& arguments) {
  QProcess program;
  program.start(QStringLiteral(KAVRI_APP_EXECUTABLE), arguments);
  ProgramRun run;
  if (!program.waitForStarted()) return run;
  run.finished = test::processUntil([&] { return program.state() == QProcess::NotRunning; }, 90000);
  if (!run.finished) {
    program.kill();
    program.waitForFinished();
    return run;
  }
  run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  run.standardError = QString::fromUtf8(program.readAllStandardError());
  return run;
}

struct Counts {
  int activations = 0;
  int lockAlls = 0;
};

InstanceChannel::Handlers counting(Counts& counts) {
  InstanceChannel::Handlers handlers;
  handlers.activate = [&counts](const QString&) { ++counts.activations; };
  handlers.lockAll = [&counts] { ++counts.lockAlls; };
  return handlers;
}

TEST(InstanceChannel, ASecondStartBringsTheRunningInstanceForwardAndEnds) {
  ASSERT_EQ(SingleInstanceLock::acquire(SingleInstanceLock::defaultPath()), SingleInstanceLock::Result::acquired);
  Counts counts;
  InstanceChannel channel(counting(counts));
  ASSERT_TRUE(channel.serve());
  const ProgramRun second = runProgram({});
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(counts.activations, 1);
  EXPECT_EQ(counts.lockAlls, 0);
}

// Two starts at once: the one that lost the lock finds the winner not yet
// on the bus (it comes up once its menu is built), waits for it and brings
// it forward rather than ending in silence.
TEST(InstanceChannel, ASecondStartWaitsForAFirstThatIsStillStartingAndBringsItForward) {
  // Held by this process, as by a first start still on its way up.
  ASSERT_NE(SingleInstanceLock::acquire(SingleInstanceLock::defaultPath()), SingleInstanceLock::Result::unlocked);
  QProcess program;
  program.start(QStringLiteral(KAVRI_APP_EXECUTABLE), QStringList());
  ASSERT_TRUE(program.waitForStarted());
  QByteArray said;
  // The second start is waiting (or already gone, before this was mended).
  ASSERT_TRUE(test::processUntil(
      [&] {
        said += program.readAllStandardError();
        return said.contains("waiting for it") || program.state() == QProcess::NotRunning;
      },
      90000));
  Counts counts;
  InstanceChannel channel(counting(counts));
  ASSERT_TRUE(channel.serve());
  const bool ended = test::processUntil([&] { return program.state() == QProcess::NotRunning; }, 90000);
  if (!ended) {
    program.kill();
    program.waitForFinished();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_EQ(counts.activations, 1) << said.toStdString();
}

TEST(InstanceChannel, LockAllAsksTheRunningInstanceAndSaysSoWhenNoneRuns) {
  const ProgramRun alone = runProgram({QString::fromLatin1(InstanceChannel::lockAllSwitch)});
  ASSERT_TRUE(alone.finished);
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_TRUE(alone.standardError.contains("KAVRI is not running")) << alone.standardError.toStdString();

  Counts counts;
  InstanceChannel channel(counting(counts));
  ASSERT_TRUE(channel.serve());
  const ProgramRun lockAll = runProgram({QString::fromLatin1(InstanceChannel::lockAllSwitch)});
  ASSERT_TRUE(lockAll.finished);
  EXPECT_EQ(lockAll.exitCode, 0);
  EXPECT_EQ(counts.lockAlls, 1);
  EXPECT_EQ(counts.activations, 0);
}

TEST(InstanceChannel, TheCommandToBindNamesTheProgramAndTheSwitch) {
  // This test program is not on PATH: its full path is given.
  EXPECT_EQ(InstanceChannel::lockAllCommand(), QCoreApplication::applicationFilePath() + " --lock-all");
  EXPECT_EQ(InstanceChannel::objectPath(), "/" + InstanceChannel::busName().replace('.', '/'));
}

TEST(InstanceChannel, WithoutAGlobalShortcutTheUserIsGivenTheCommandToBindOnce) {
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  const auto folder = test::scratchFolder("told-once");
  const auto notes = [] {
    std::vector<test::MockCall> notify;
    for (auto& call : test::mockCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications")) {
      if (call.method == "Notify") notify.push_back(call);
    }
    return notify;
  };
  {
    SettingsStore settings(folder / "settings.json");
    InstanceChannel::tellNoPanicShortcut(settings);
  }
  std::vector<test::MockCall> told;
  ASSERT_TRUE(test::processUntil([&] { return !(told = notes()).empty(); }));
  ASSERT_GE(told[0].arguments.size(), 5);
  EXPECT_EQ(told[0].arguments[3].toString(), "No panic shortcut on this desktop");
  EXPECT_EQ(told[0].arguments[4].toString(),
            "To lock every KAVRI Drive from the keyboard, bind the command \u201c" + InstanceChannel::lockAllCommand() +
                "\u201d to a shortcut in your desktop\u2019s keyboard settings.");

  // Three more starts, each with the settings read afresh: nothing new.
  for (int start = 0; start < 3; ++start) {
    SettingsStore settings(folder / "settings.json");
    InstanceChannel::tellNoPanicShortcut(settings);
  }
  // What those starts could have posted arrives meanwhile.
  test::processUntil([] { return false; }, 500);
  EXPECT_EQ(notes().size(), 1u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kavri
