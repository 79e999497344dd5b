#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "VolumeKit/ProcessRunner.hpp"

namespace kavri {
namespace {

using test::FakeTools;

const std::filesystem::path kShell = "/bin/sh";

TEST(ProcessRunner, SilentToolGivesEmptyOutputs) {
  const auto result = ProcessRunner::run("/bin/true", {});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.stdout.empty());
  EXPECT_TRUE(result.stderr.empty());
  EXPECT_EQ(result.stdoutString(), "");
  EXPECT_EQ(result.stderrString(), "");
}

TEST(ProcessRunner, FailingToolReturnsItsStatusAndOutput) {
  const auto result = ProcessRunner::run(kShell, {"-c", "printf out; printf err >&2; exit 1"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.stdoutString(), "out");
  EXPECT_EQ(result.stderrString(), "err");
}

TEST(ProcessRunner, ToolEndedBySignalReportsNonZeroStatus) {
  const auto result = ProcessRunner::run(kShell, {"-c", "kill -9 $$"});
  // The shell replaces $$ with its own process id and so kills itself, leaving no exit code. The
  // runner reports 128 plus the signal number instead, here 128 + 9 = 137, as shells do.
  EXPECT_EQ(result.exitCode, 128 + SIGKILL);
}

TEST(ProcessRunner, LaunchFailuresThrow) {
  EXPECT_THROW(ProcessRunner::run("/nonexistent/tool", {}), std::system_error);
  // Never resolved against a search path or the working folder.
  EXPECT_THROW(ProcessRunner::run("sh", {"-c", "true"}), std::system_error);
  // Unlike the first path this file normally exists but is not executable, so the failure comes
  // from starting it, not from finding it.
  EXPECT_THROW(ProcessRunner::run("/etc/hostname", {}), std::system_error);
}

TEST(ProcessRunner, ArgumentsReachTheToolUnchanged) {
  FakeTools tools;
  // Each entry would change if a shell or a joined command line stood in between: split at the
  // blank, expanded, dropped when empty, or stripped of quotes and backslashes. Comparing whole
  // vectors checks count and order too.
  const std::vector<std::string> arguments{"two words", "$(touch /tmp/x)", "a;b|c", "", "'quoted'", "back\\slash", "*"};
  ProcessRunner::run(tools.path("hdiutil"), arguments);
  const auto calls = tools.calls("hdiutil");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, arguments);
}

TEST(ProcessRunner, SecretArrivesOnlyOnStandardInputWithNothingAdded) {
  FakeTools tools;
  // The newline in the middle shows that the secret is passed whole and not as one line. The exact
  // comparison below also catches a newline or NUL added at the end.
  const std::string secret = "correct horse\nbattery staple";
  ProcessRunner::run(tools.path("hdiutil"), {"attach", "-stdinpass"}, SecureBytes::fromText(secret));
  const auto calls = tools.calls("hdiutil");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].stdinWasPipe);
  EXPECT_EQ(calls[0].stdinBytes, secret);
  for (const auto& argument : calls[0].args) EXPECT_EQ(argument.find("horse"), std::string::npos);
  EXPECT_EQ(tools.environment("hdiutil", 1).find("horse"), std::string::npos);
}

TEST(ProcessRunner, WithoutSecretTheToolSharesTheCallersStandardInput) {
  FakeTools tools;
  ProcessRunner::run(tools.path("hdiutil"), {"info"});
  struct stat mine {};
  ASSERT_EQ(::fstat(0, &mine), 0);
  const auto calls = tools.calls("hdiutil");
  ASSERT_EQ(calls.size(), 1u);
  // Device and inode together identify a file, so equal pairs mean the child's standard input is
  // the same file as descriptor 0 here. The string is built in the form the fake logs.
  EXPECT_EQ(calls[0].stdinIdentity, std::to_string(mine.st_dev) + ":" + std::to_string(mine.st_ino));
}

TEST(ProcessRunner, DrainsBothStreamsWhateverTheirSize) {
  FakeTools tools;
  const std::string err(3 << 20, 'e');  // far beyond a pipe's 64 KiB
  const std::string out(1 << 20, 'o');
  // The fake writes its 3 MiB of errors before its 1 MiB of output. A runner that read standard
  // output to its end first would wait forever, with the fake stuck on a full error pipe.
  tools.respond("hdiutil", out, err, 0);
  const auto result = ProcessRunner::run(tools.path("hdiutil"), {});
  EXPECT_EQ(result.stderr.size(), err.size());
  EXPECT_EQ(result.stdout.size(), out.size());
  EXPECT_EQ(result.stdoutString(), out);
}

TEST(ProcessRunner, ToolThatIgnoresItsInputDoesNotKillTheCaller) {
  // The tool closes its input at once; the large secret cannot be written
  // and the broken pipe must not raise SIGPIPE in this process.
  const auto secret = SecureBytes::random(1 << 20);
  // Status 3 must still come back although writing the secret fails: the failed write may not hide
  // the tool's own result.
  const auto result = ProcessRunner::run(kShell, {"-c", "exec 0<&-; exit 3"}, secret);
  EXPECT_EQ(result.exitCode, 3);
  sigset_t pending;
  // A SIGPIPE raised while the signal was blocked would stay pending and strike once it is
  // unblocked, so an unchanged mask alone would not be enough.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  // With a null new set the call changes nothing and only reads the thread's current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the caller's signal mask is restored";
}

TEST(ProcessRunner, ConcurrentRunsDoNotShareTheirPipes) {
  // A child that inherited another run's input pipe would keep it open and
  // that run's tool would never see end of input.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // The text is unique to thread and round, so output that strayed from another run counts
        // as a mismatch. An input pipe held open elsewhere shows as a hang instead, since cat ends
        // only at end of input.
        const std::string text = "secret-" + std::to_string(t) + "-" + std::to_string(i);
        const auto result = ProcessRunner::run("/bin/cat", {}, SecureBytes::fromText(text));
        if (result.stdoutString() != text) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

struct DecodeCase {
  std::string input;
  std::string expected;
};

TEST(ProcessRunner, OutputDecodesWithReplacementCharacters) {
  // U+FFFD in UTF-8. Several bad bytes can share one replacement if they begin a valid sequence,
  // as in E2 82; bytes that can begin none get one each, so ED A0 80 gives three.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<DecodeCase> cases{
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                // truncated at the end
      {"\xE2\x82" "x", r + "x"},                  // one replacement for the maximal prefix
      {"\xC0\xAF", r + r},                        // overlong form
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // past U+10FFFF
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},  // four-byte sequence
  };
  for (const auto& c : cases) {
    ProcessResult result;
    result.stdout = test::bytesOf(c.input);
    EXPECT_EQ(result.stdoutString(), c.expected) << "input size " << c.input.size();
  }
}

}  // namespace
}  // namespace kavri
