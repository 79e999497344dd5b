#include "DiskImageCore/MountTable.hpp"

#include <fstream>
#include <sstream>

namespace kavri::diskimage {

namespace {

// mountinfo writes space, tab, line feed and backslash as \ooo octal.
std::string unescape(std::string_view field) {
  const auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = line.find(' ', at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return fields;
}

bool hasOption(std::string_view options, std::string_view wanted) {
  std::size_t at = 0;
  while (at <= options.size()) {
    const auto end = options.find(',', at);
    if (options.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == wanted) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = split(text.substr(at, end - at));
    at = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 6 || separator + 2 >= fields.size()) continue;
    MountEntry entry;
    if (const auto colon = fields[2].find(':'); colon != std::string_view::npos)
      for (char c : fields[2].substr(colon + 1)) entry.deviceMinor = entry.deviceMinor * 10 + static_cast<unsigned>(c - '0');
    entry.root = unescape(fields[3]);
    entry.mountPoint = unescape(fields[4]);
    entry.readOnly = hasOption(fields[5], "ro");
    entry.fileSystem = unescape(fields[separator + 1]);
    entry.source = unescape(fields[separator + 2]);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<MountEntry> readMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return parseMountInfo(text.str());
}

}  // namespace kavri::diskimage
