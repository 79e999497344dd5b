/*
 * Picks the folder installers are kept in and a name that one may take there. downloadsDirectory
 * gathers the environment, the user-dirs.dirs text and the home folder and hands them to locate,
 * which decides from its arguments alone; the answer must be absolute and is created before it is
 * returned. availableURL works on a folder given by the caller and reserves nothing, so the name
 * it answers can be taken by someone else before the caller uses it.
 */
#include "UpdateKit/DownloadsFolder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "FenwardenCore/AtomicFile.hpp"
#include "UpdateKit/InstallerChecks.hpp"
#include "UpdateKit/UpdateTypes.hpp"

namespace kavri::DownloadsFolder {

namespace {

// A variable set to the empty string counts as unset, so callers go on to their next source.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? std::optional<std::string>(value) : std::nullopt;
}

std::filesystem::path homeFolder() {
  if (auto home = environment("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

std::optional<std::string> readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the XDG_DOWNLOAD_DIR line of user-dirs.dirs, a shell-quoted
// "$HOME/..." or absolute path.
std::optional<std::filesystem::path> fromUserDirs(std::string_view text, const std::filesystem::path& home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest(line);
    // On a blank line find_first_not_of answers npos; min turns that into the full length, because
    // removing more than the view holds is undefined.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
    if (rest.starts_with("$HOME")) {
      std::string_view tail = rest.substr(5);
      // Something like "$HOMEWORK/x" names another variable, so the line is passed over and the
      // search goes on.
      if (!tail.empty() && tail.front() != '/') continue;
      while (tail.starts_with('/')) tail.remove_prefix(1);
      // The leading slashes had to go because appending an absolute path would replace home:
      // "$HOME/Files" leaves "/Files", then "Files", and so gives <home>/Files.
      return tail.empty() ? home : home / tail;
    }
    if (rest.starts_with('/')) return std::filesystem::path(rest);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path locate(const std::optional<std::string>& environmentValue,
                             const std::optional<std::string>& userDirsText, const std::filesystem::path& home) {
  if (environmentValue && environmentValue->starts_with('/')) return *environmentValue;
  if (userDirsText) {
    if (auto folder = fromUserDirs(*userDirsText, home)) return *folder;
  }
  return home / "Downloads";
}

std::filesystem::path downloadsDirectory() {
  const std::filesystem::path home = homeFolder();
  const std::filesystem::path config = environment("XDG_CONFIG_HOME").value_or((home / ".config").string());
  const std::filesystem::path folder =
      locate(environment("XDG_DOWNLOAD_DIR"), readText(config / "user-dirs.dirs"), home);
  // With no home folder, locate falls back to the relative "Downloads", which would depend on the
  // working directory.
  if (folder.empty() || !folder.is_absolute()) throw DownloadFailed(DownloadFailure::disk);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) throw DownloadFailed(DownloadFailure::disk);
  return folder;
}

std::filesystem::path availableURL(const std::filesystem::path& folder, const UpdateInfo& info) {
  const std::filesystem::path candidate = folder / info.fileName;
  // The answer may thus name an existing file; downloadAndVerify tests for that and then drops its
  // own copy.
  if (!AtomicFile::exists(candidate) || InstallerChecks::isSameFile(candidate, info)) return candidate;
  // Only the last dot splits the name: "tool_1.2.deb" becomes "tool_1.2" and ".deb", so the first
  // numbered name is "tool_1.2 (1).deb".
  const std::string base = candidate.stem().string();
  const std::string extension = candidate.extension().string();
  for (int n = 1; n <= 99; ++n) {
    const std::filesystem::path numbered = folder / (base + " (" + std::to_string(n) + ")" + extension);
    if (!AtomicFile::exists(numbered)) return numbered;
  }
  throw DownloadFailed(DownloadFailure::disk);
}

}  // namespace kavri::DownloadsFolder
