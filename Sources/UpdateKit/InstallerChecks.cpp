#include "UpdateKit/InstallerChecks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "SystemKit/ProcessRunner.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "UpdateKit/Sha256Stream.hpp"

namespace kavri::InstallerChecks {

namespace {
constexpr std::size_t hashReadSize = 1048576;
}

bool isSameFile(const std::filesystem::path& file, const UpdateInfo& info) {
  // The file itself, never what a link there points to: the installer kept
  // must be a file in the Downloads folder. Non-blocking, so a FIFO planted
  // there cannot hold the open; it is refused as not regular anyway.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != info.size) return false;
  try {
    Sha256Stream hash;
    std::vector<std::uint8_t> buffer(hashReadSize);
    while (true) {
      const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      // A read error ends the reading; the digest then covers what was read.
      if (got <= 0) break;
      hash.add({buffer.data(), static_cast<std::size_t>(got)});
    }
    return hash.finishHex() == info.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

std::map<std::string, std::string> parseFields(std::string_view output) {
  std::map<std::string, std::string> fields;
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    fields.emplace(line.substr(0, colon), std::move(value));
  }
  return fields;
}

bool fieldsMatch(const std::map<std::string, std::string>& fields, const UpdateInfo& info,
                 const PackageIdentity& identity) {
  const auto field = [&](const char* name) -> const std::string* {
    const auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  };
  const std::string* package = field("Package");
  const std::string* version = field("Version");
  const std::string* architecture = field("Architecture");
  return package && version && architecture && *package == identity.name && *version == info.version.description() &&
         (*architecture == identity.architecture || *architecture == "all");
}

bool verifyPackage(const std::filesystem::path& file, const UpdateInfo& info, const PackageIdentity& identity,
                   const std::filesystem::path& dpkgDebPath) {
  ProcessResult result;
  try {
    // The path is absolute, so dpkg-deb cannot read it as an option.
    result = ProcessRunner::run(
        dpkgDebPath, {"--field", std::filesystem::absolute(file).string(), "Package", "Version", "Architecture"});
  } catch (const std::exception&) {
    return false;
  }
  return result.exitCode == 0 && fieldsMatch(parseFields(result.stdoutString()), info, identity);
}

}  // namespace kavri::InstallerChecks
