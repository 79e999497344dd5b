#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "SystemKit/ProcessRunner.hpp"

namespace kavri {
namespace {

const std::filesystem::path kShell = "/bin/sh";

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The identity of a file as stat(1) prints it with "%d:%i".
std::string identityOf(const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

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
  EXPECT_EQ(result.exitCode, 128 + SIGKILL);
}

TEST(ProcessRunner, LaunchFailuresThrow) {
  EXPECT_THROW(ProcessRunner::run("/nonexistent/tool", {}), std::system_error);
  // Never resolved against a search path or the working folder.
  EXPECT_THROW(ProcessRunner::run("sh", {"-c", "true"}), std::system_error);
  EXPECT_THROW(ProcessRunner::run("/etc/hostname", {}), std::system_error);
}

TEST(ProcessRunner, ArgumentsReachTheToolUnchanged) {
  const std::vector<std::string> arguments{"two words", "$(touch /tmp/x)", "a;b|c", "", "'quoted'", "back\\slash", "*"};
  std::vector<std::string> command{"-c", "printf '%s\\0' \"$@\"", "sh"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto result = ProcessRunner::run(kShell, command);
  std::string expected;
  for (const auto& argument : arguments) expected += argument + '\0';
  EXPECT_EQ(result.stdoutString(), expected);
}

TEST(ProcessRunner, SecretArrivesOnlyOnStandardInputWithNothingAdded) {
  const std::string secret = "correct horse\nbattery staple";
  // The tool reports whether its input is a pipe, copies the input out and
  // shows its own environment on standard error.
  const auto result = ProcessRunner::run(
      kShell, {"-c", "if [ -p /dev/stdin ]; then echo pipe >&2; fi; cat; tr '\\0' '\\n' </proc/$$/environ >&2"},
      SecureBytes::fromText(secret));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stdoutString(), secret);
  const auto err = result.stderrString();
  EXPECT_EQ(err.rfind("pipe\n", 0), 0u) << err;
  EXPECT_EQ(err.find("horse"), std::string::npos);
}

TEST(ProcessRunner, WithoutSecretTheToolSharesTheCallersStandardInput) {
  const auto result = ProcessRunner::run(kShell, {"-c", "stat -L -c %d:%i /dev/stdin"});
  struct stat mine {};
  ASSERT_EQ(::fstat(0, &mine), 0);
  EXPECT_EQ(result.stdoutString(), identityOf(mine) + "\n");
}

TEST(ProcessRunner, DrainsBothStreamsWhateverTheirSize) {
  // Far beyond a pipe's 64 KiB, standard error first while standard output
  // waits, then the other way round.
  const auto result = ProcessRunner::run(
      kShell, {"-c", "head -c 3145728 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; "
                     "head -c 65537 /dev/zero | tr '\\0' e >&2"});
  EXPECT_EQ(result.stderr.size(), (3u << 20) + 65537u);
  EXPECT_EQ(result.stdout.size(), 1u << 20);
  EXPECT_EQ(result.stdoutString(), std::string(1 << 20, 'o'));
}

// The set-ups the disk tools run their system tools with.
TEST(ProcessRunner, OptionsSetTheToolsInputAndLocale) {
  struct Case {
    const char* name;
    ProcessOptions options;
    std::string script;
    std::string expected;
  };
  const std::string bytes = "not a secret\n";
  const auto input = bytesOf(bytes);
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const char* saved = std::getenv("LC_ALL");
  const std::optional<std::string> callersLocale = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  const std::vector<Case> cases{
      {"given bytes, then end of input", {input, true, false}, "cat", bytes},
      {"no bytes and no inherited input: nothing", {std::nullopt, false, false}, "stat -L -c %d:%i /dev/stdin",
       identityOf(null) + "\n"},
      {"empty bytes: end of input at once", {std::span<const std::uint8_t>(), true, false}, "cat; echo end", "end\n"},
      {"C locale replaces the caller's", {std::nullopt, false, true}, "env | grep '^LC_ALL='", "LC_ALL=C\n"},
      {"otherwise the caller's environment", {std::nullopt, false, false}, "env | grep '^LC_ALL='",
       "LC_ALL=de_DE.UTF-8\n"},
  };
  for (const auto& c : cases) {
    const auto result = ProcessRunner::runWith(kShell, {"-c", c.script}, c.options);
    EXPECT_EQ(result.stdoutString(), c.expected) << c.name << ": " << result.stderrString();
  }
  if (callersLocale) ::setenv("LC_ALL", callersLocale->c_str(), 1);
  else ::unsetenv("LC_ALL");
}

TEST(ProcessRunner, ToolThatIgnoresItsInputDoesNotKillTheCaller) {
  // The tool closes its input at once; the large secret cannot be written
  // and the broken pipe must not raise SIGPIPE in this process.
  const auto secret = SecureBytes::random(1 << 20);
  const auto result = ProcessRunner::run(kShell, {"-c", "exec 0<&-; exit 3"}, secret);
  EXPECT_EQ(result.exitCode, 3);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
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
    result.stdout = bytesOf(c.input);
    EXPECT_EQ(result.stdoutString(), c.expected) << "input size " << c.input.size();
  }
}

}  // namespace
}  // namespace kavri
