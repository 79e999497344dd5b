/*
 * Builds and removes the surroundings that the volume tests run in: temporary folders, redirected
 * home variables and a folder of fake tools. FakeTools talks to the fake only through files in its
 * folder: answers are written there before a tool runs, and the fake's hex-encoded log is parsed
 * back afterwards. Constructors change process-wide state (environment variables, the tool paths)
 * and destructors put it back, so these objects have to outlive the code that relies on them.
 */
#include "TestSupport.hpp"

#include <plist/plist.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "VolumeKit/ToolPaths.hpp"

namespace kavri::test {

namespace fs = std::filesystem;

namespace {

// Undoes the fake's hex encoding, two digits to a byte: "6869" becomes "hi". A single digit left
// at the end is ignored, and a pair that does not start as a number makes std::stoi throw.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // std::getline reports no empty part after a final separator, so it is added here. Without it a
  // call whose last argument is empty would lose that argument: "6162 " must give two words. Empty
  // text gives no parts.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

}  // namespace

TempDir::TempDir(const fs::path& base) {
  std::string pattern = ((base.empty() ? fs::temp_directory_path() : base) / "kavri-vol-XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs a writable buffer, and afterwards pattern
  // holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

IsolatedHome::IsolatedHome(const fs::path& base) : dir_(base) {
  const std::pair<const char*, fs::path> variables[] = {
      {"HOME", dir_.path()},
      {"XDG_DATA_HOME", dir_.path() / ".local/share"},
      {"XDG_CACHE_HOME", dir_.path() / ".cache"},
  };
  for (const auto& [name, value] : variables) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // absent value stands for a variable that was not set, as opposed to one set to an empty
    // string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
}

IsolatedHome::~IsolatedHome() {
  // Members are destroyed after this body, so the variables stop pointing into the folder before
  // dir_ deletes it.
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

fs::path IsolatedHome::productFolder() const { return dir_.path() / ".local/share/Kavri"; }
fs::path IsolatedHome::wrapperRoot() const { return dir_.path() / ".cache/Kavri/.qm-mnt"; }

FakeTools::FakeTools() {
  // The fake takes both its name and its folder from argv[0], so one program can play each tool
  // through a link of that name.
  for (const char* tool : {"hdiutil", "diskutil", "fsck_apfs", "tmutil", "qlmanage", "kavri-diskimage-helper"})
    fs::create_symlink(KAVRI_FAKE_TOOL, dir_.path() / tool);
  ToolPaths::overrideForTesting(ToolPaths::inFolder(dir_.path()));
}

FakeTools::~FakeTools() { ToolPaths::resetForTesting(); }

void FakeTools::respond(const std::string& tool, const std::string& out, const std::string& err, int code,
                        std::optional<int> call) {
  // For hdiutil and call 2 the files are hdiutil.2.out, .err and .code; without a call number they
  // are hdiutil.out and so on, which the fake tries last.
  const std::string base = (dir_.path() / tool).string() + (call ? "." + std::to_string(*call) : "");
  writeText(base + ".out", out);
  writeText(base + ".err", err);
  writeText(base + ".code", std::to_string(code));
}

void FakeTools::respondTo(const std::string& tool, const std::string& arg, const std::string& out,
                          const std::string& err, int code) {
  // The argument becomes part of a file name. One that is a plain number, such as "2", would share
  // its files with the answer for call 2.
  const std::string base = (dir_.path() / tool).string() + "." + arg;
  writeText(base + ".out", out);
  writeText(base + ".err", err);
  writeText(base + ".code", std::to_string(code));
}

void FakeTools::reset() {
  // The links stay so the tools can still be run. The count files go, so the next call of a tool
  // is number 1 again.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    if (!fs::is_symlink(entry.symlink_status())) fs::remove(entry.path());
}

std::vector<FakeTools::Call> FakeTools::calls() const {
  std::vector<Call> result;
  std::ifstream in(dir_.path() / "calls.log");
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = split(line, '\t');
    // Tool with arguments, input kind, identity and input bytes are required; the fifth field,
    // which tells how the arguments came, is looked at only when present.
    if (fields.size() < 4) continue;
    Call call;
    const auto words = split(fields[0], ' ');
    call.tool = unhex(words.at(0));
    for (std::size_t i = 1; i < words.size(); ++i) call.args.push_back(unhex(words[i]));
    call.stdinWasPipe = fields[1] == "pipe";
    call.stdinIdentity = fields[2];
    call.stdinBytes = unhex(fields[3]);
    call.argumentsOnInput = fields.size() > 4 && fields[4] == "stdinargs";
    result.push_back(std::move(call));
  }
  return result;
}

std::vector<FakeTools::Call> FakeTools::calls(const std::string& tool) const {
  std::vector<Call> result;
  // calls() returns a fresh vector that lives until the loop ends, so matching entries can be
  // moved out of it. Their order is kept.
  for (auto& call : calls())
    if (call.tool == tool) result.push_back(std::move(call));
  return result;
}

std::string FakeTools::environment(const std::string& tool, int call) const {
  return readText(dir_.path() / (tool + "." + std::to_string(call) + ".env"));
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::uint8_t> binaryPlist(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  // root stays null when the XML cannot be parsed, so a broken fixture stops the test here.
  if (root == nullptr) throw std::runtime_error("fixture is no property list");
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bin, &length);
  // libplist allocated the buffer, so the bytes are copied out before it is released with the
  // library's own function.
  std::vector<std::uint8_t> bytes(bin, bin + length);
  plist_to_bin_free(bin);
  plist_free(root);
  return bytes;
}

std::string plistDoc(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
         inner + "</plist>\n";
}

}  // namespace kavri::test
