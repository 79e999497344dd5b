// The built guard refuses every command line but its parent's id, before it
// does anything at all.
#include "GuardTestSupport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kavri {
namespace {

using namespace guardtest;

// The guard is spawned by this process, so self alone would be the right argument; several cases
// are near misses of it, such as self twice or with a space.
TEST(GuardCommandLine, RefusedArgumentsExit64AndCreateNothing) {
  const std::string self = std::to_string(::getpid());  // the guard's parent
  // A genuine process id, but not that of the guard's parent.
  const std::string other = std::to_string(::getppid());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {self, self},
      {"guard"},
      {self + " "},
      {" " + self},
      {"+"},
      {"2147483648"},
      {"-2147483649"},
      {"1"},
      {"0"},
      {"-" + self},
      {other},
  };
  for (const auto& arguments : cases) {
    // A fresh home per case, so files left by one cannot be blamed on another.
    TempHome home;
    ProcessReaper reaper;
    std::vector<std::string> argv{guardExecutable().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Child guard = spawn(argv, home.environment());
    reaper.add(guard.pid);
    const std::string label = arguments.empty() ? "(no argument)" : "\"" + arguments.front() + "\"";
    EXPECT_EQ(waitExit(guard.pid, 10s), 64) << label;
    // Looked at after the exit, when the guard can create nothing more.
    EXPECT_TRUE(std::filesystem::is_empty(home.root())) << label << " left files behind";
    ::close(guard.input);
    ::close(guard.output);
  }
}

}  // namespace
}  // namespace kavri
