#include "VaultKit/MountIdTable.hpp"

#include <charconv>

namespace kavri::MountIdTable {

namespace {

// mountinfo writes space, tab, newline and backslash in a path as \ooo.
std::string unescape(std::string_view field) {
  const auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string_view nextField(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const auto end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

}  // namespace

std::vector<Mount> parse(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // mount id, parent id, major:minor, root, mount point, ...
    const std::string_view idField = nextField(line);
    nextField(line);
    nextField(line);
    nextField(line);
    const std::string_view point = nextField(line);
    long id = 0;
    auto [end, ec] = std::from_chars(idField.data(), idField.data() + idField.size(), id);
    if (ec != std::errc() || end != idField.data() + idField.size() || point.empty()) continue;
    out.push_back({id, unescape(point)});
  }
  return out;
}

std::vector<std::string> update(std::map<long, std::string>& recorded, const std::vector<Mount>& now) {
  std::map<long, std::string> next;
  for (const Mount& m : now) next[m.id] = m.mountPoint;
  std::vector<std::string> gone;
  for (const auto& [id, path] : recorded) {
    auto still = next.find(id);
    if (still == next.end() || still->second != path) gone.push_back(path);
  }
  recorded = std::move(next);
  return gone;
}

}  // namespace kavri::MountIdTable
