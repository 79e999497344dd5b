/*
 * Turns the text of a mount table into entries and finds the one that holds a path. read loads the
 * whole table and passes it to parse, which cuts it into lines; a line that parseLine refuses is
 * dropped and the rest go on. The table's order is kept in the result, and containing relies on it
 * to choose between mounts stacked on one point.
 */
#include "FenwardenCore/MountInfo.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace kavri::MountInfo {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Split on single spaces: the kernel writes exactly one between fields, and
// an empty field (a mount whose source is "") must keep its place.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end + 1);
  }
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it cannot use, so the end is checked too:
  // "12x" is refused rather than read as 12.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Entry> parseLine(std::string_view line) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  const auto fields = fieldsOf(line);
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // Both type and source must follow the separator, so with "-" at index 6 a line needs at least 9
  // fields. A line with no separator fails here as well, which makes fields 0 to 5 certain to
  // exist below.
  if (separator + 2 >= fields.size()) return std::nullopt;
  const auto colon = fields[2].find(':');
  const auto id = number<long>(fields[0]);
  const auto parent = number<long>(fields[1]);
  const auto major = colon == std::string_view::npos ? std::nullopt : number<unsigned>(fields[2].substr(0, colon));
  const auto minor = colon == std::string_view::npos ? std::nullopt : number<unsigned>(fields[2].substr(colon + 1));
  if (!id || !parent || !major || !minor || fields[4].empty()) return std::nullopt;
  Entry entry;
  entry.mountId = *id;
  entry.parentId = *parent;
  entry.major = *major;
  entry.minor = *minor;
  entry.root = unescape(fields[3]);
  entry.mountPoint = unescape(fields[4]);
  entry.mountOptions = unescape(fields[5]);
  entry.fsType = unescape(fields[separator + 1]);
  entry.source = unescape(fields[separator + 2]);
  if (separator + 3 < fields.size()) entry.superOptions = unescape(fields[separator + 3]);
  return entry;
}

bool isAtOrBelow(std::string_view path, std::string_view mountPoint) {
  // The root mount point already ends in a slash, so the test below would look one character too
  // far and refuse "/home".
  if (mountPoint == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mountPoint.size()) != mountPoint) return false;
  // The prefix must end at a path boundary: "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace

bool Entry::hasMountOption(std::string_view option) const {
  std::string_view rest = mountOptions;
  for (;;) {
    const auto end = rest.find(',');
    // Compares whole options, so "ro" is not found inside "errors=remount-ro".
    if (rest.substr(0, end) == option) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      // Three octal digits make one byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto entry = parseLine(text.substr(0, end))) entries.push_back(std::move(*entry));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return entries;
}

std::vector<Entry> read(const std::filesystem::path& table) {
  std::ifstream in(table);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

std::optional<Entry> containing(const std::vector<Entry>& table, const std::filesystem::path& path) {
  const std::string text = path.string();
  const Entry* best = nullptr;
  for (const auto& entry : table) {
    if (!isAtOrBelow(text, entry.mountPoint)) continue;
    // Every candidate is a prefix of the same path, so the longer one is the deeper. On equal
    // length the later entry wins, which picks the top of a stack.
    if (best == nullptr || entry.mountPoint.size() >= best->mountPoint.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace kavri::MountInfo
