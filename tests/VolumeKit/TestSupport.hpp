// Shared helpers of the volume-layer tests: temporary folders that clean up
// after themselves, a home of the test's own (HOME and XDG_* point into it,
// so no test touches the real user's data), and fake disk tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri::test {

class TempDir {
 public:
  // Under /tmp unless a base folder is given.
  explicit TempDir(const std::filesystem::path& base = {});
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// HOME, XDG_DATA_HOME and XDG_CACHE_HOME inside a fresh folder (on the file
// system of `base` when given), restored afterwards.
class IsolatedHome {
 public:
  explicit IsolatedHome(const std::filesystem::path& base = {});
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;
  ~IsolatedHome();
  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path productFolder() const;
  std::filesystem::path wrapperRoot() const;

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every disk tool replaced by the recording fake (fakes/FakeTool.cpp) while
// this object lives.
class FakeTools {
 public:
  FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  ~FakeTools();

  struct Call {
    std::string tool;
    std::vector<std::string> args;
    bool stdinWasPipe = false;
    std::string stdinIdentity;  // device:inode of the tool's standard input
    std::string stdinBytes;  // after the arguments, when they came there
    // Run as "<tool> -stdinargs", the arguments first on standard input.
    bool argumentsOnInput = false;
  };

  // The answer of every call of tool, or of its n-th call (from 1) only.
  void respond(const std::string& tool, const std::string& out, const std::string& err = "", int code = 0,
               std::optional<int> call = std::nullopt);
  // The answer of every call of tool whose first argument is arg.
  void respondTo(const std::string& tool, const std::string& arg, const std::string& out, const std::string& err = "",
                 int code = 0);
  // Calls of tool with first argument arg wait while this file exists.
  std::filesystem::path blockFile(const std::string& tool, const std::string& arg) const {
    return dir_.path() / (tool + "." + arg + ".block");
  }
  // Forgets every answer, count and recorded call.
  void reset();
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& tool) const;
  // The environment the n-th call of tool saw, one "NAME=value" per line.
  std::string environment(const std::string& tool, int call) const;
  std::filesystem::path path(const std::string& tool) const { return dir_.path() / tool; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::vector<std::uint8_t> bytesOf(const std::string& text);
std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);
// The same property list in libplist's binary form.
std::vector<std::uint8_t> binaryPlist(const std::string& xml);
// A property list document around the given inner XML.
std::string plistDoc(const std::string& inner);

// The error of type E that body throws; absent (and reported by the caller's
// comparison) when it throws none.
template <class E>
std::optional<E> caught(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace kavri::test
