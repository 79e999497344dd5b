// A tool's arguments on its standard input: what the caller writes is what
// the tool reads, and what follows the arguments stays for the tool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "FenwardenCore/ToolArguments.hpp"

using namespace kavri;

namespace {

// The bytes on a pipe's write end, then its end; what read() made of them,
// and what was left unread.
struct Read {
  std::vector<std::string> arguments;
  std::string rest;
};

Read readFrom(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Room for every case whole: the write ends before the read begins.
  EXPECT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(bytes.size()));
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  Read out;
  try {
    out.arguments = ToolArguments::read(fds[0]);
  } catch (...) {
    ::close(fds[0]);
    throw;
  }
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.rest.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(ToolArguments, WhatIsWrittenIsReadAndWhatFollowsStays) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"info", "-plist"},
      {"attach", "-stdinpass", "-readonly", "/home/u/.cache/Kavri/.qm-mnt/A B\n.sparsebundle"},
      {"", "x"},
      std::vector<std::string>(64, "-quiet"),
  };
  for (const auto& list : lists) {
    const Read read = readFrom(ToolArguments::encode(list) + "pass\nphrase");
    EXPECT_EQ(read.arguments, list);
    EXPECT_EQ(read.rest, "pass\nphrase");
  }
  EXPECT_EQ(ToolArguments::encode({"a", "bc"}), std::string("2\na\0bc\0", 7));
}

TEST(ToolArguments, AFrameOfAnotherShapeIsRefused) {
  const std::string cases[] = {
      "",                           // nothing at all
      "2\na\0",                     // ends early
      std::string("x\na\0", 4),     // no count
      "\n",                         // an empty count
      "65\n",                       // more than any tool takes
      "123\n",                      // a count of three digits
      "1\n" + std::string(70000, 'a') + std::string(1, '\0'),  // too long
  };
  for (const auto& bytes : cases) EXPECT_THROW(readFrom(bytes), std::invalid_argument) << bytes.substr(0, 8);
  EXPECT_THROW(ToolArguments::encode({std::string("a\0b", 3)}), std::invalid_argument);
}

}  // namespace
