/*
 * Turns a detach report into tab-separated lines and back. format writes the ended holders first,
 * then those that still hold the drive, then the seal. parse takes the text line by line, splits
 * it into fields and keeps the lines whose tag, word and field count fit, so other output may
 * stand between them. Both directions share one tag and one table of kind names, while describe
 * words a single holder for a person.
 */
#include "FenwardenCore/DetachReportLines.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace kavri::DetachReportLines {

namespace {

constexpr std::string_view kTag = "kavri-detach";

// Read in both directions, by nameOf for writing and by kindNamed for reading. A kind added to the
// enum needs a row here, or it would be written as "process" and read back as that.
constexpr std::array<std::pair<Kind, std::string_view>, 6> kKindNames{{
    {Kind::process, "process"},
    {Kind::opaque, "opaque"},
    {Kind::otherUser, "other-user"},
    {Kind::loop, "loop"},
    {Kind::namespaces, "namespace"},
    {Kind::parked, "parked"},
}};

std::string_view nameOf(Kind kind) {
  for (const auto& [k, name] : kKindNames)
    if (k == kind) return name;
  return "process";
}

std::optional<Kind> kindNamed(std::string_view name) {
  for (const auto& [k, known] : kKindNames)
    if (known == name) return k;
  return std::nullopt;
}

// A program may call itself anything; what would break a line or a field
// is shown as '?'.
std::string clean(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Gives at least one field, even for an empty line, and a trailing tab gives an empty last field.
// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto end = line.find('\t', start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

std::optional<pid_t> pidOf(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // from_chars stops at the first character it can't use, so the end is compared too: "12x" is
  // refused, as are a negative number and one too large for pid_t. Zero passes, since a hold may
  // have no known process.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid < 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string format(const Report& report) {
  std::string text;
  for (const auto& holder : report.ended)
    text += std::string(kTag) + "\tended\t" + std::to_string(holder.pid) + "\t" + clean(holder.name) + "\n";
  for (const auto& holder : report.holds)
    text += std::string(kTag) + "\tholds\t" + std::string(nameOf(holder.kind)) + "\t" + std::to_string(holder.pid) +
            "\t" + clean(holder.name) + "\n";
  if (report.sealed) text += std::string(kTag) + "\tsealed\n";
  return text;
}

Report parse(std::string_view text) {
  Report report;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // A last line without a newline is taken whole and empties the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto fields = fieldsOf(line);
    if (fields.size() < 2 || fields[0] != kTag) continue;
    if (fields[1] == "sealed" && fields.size() == 2) {
      report.sealed = true;
    } else if (fields[1] == "ended" && fields.size() == 4) {
      // Only a process the tool signalled can have been ended by it.
      const auto pid = pidOf(fields[2]);
      if (pid && *pid > 0) report.ended.push_back({Kind::process, *pid, std::string(fields[3])});
    } else if (fields[1] == "holds" && fields.size() == 5) {
      const auto kind = kindNamed(fields[2]);
      const auto pid = pidOf(fields[3]);
      if (kind && pid) report.holds.push_back({*kind, *pid, std::string(fields[4])});
    }
  }
  return report;
}

std::string describe(const Holder& holder) {
  switch (holder.kind) {
    case Kind::process:
      return holder.name;
    case Kind::opaque:
      return holder.name + " (can\u2019t be looked into)";
    case Kind::otherUser:
      return holder.name.empty() ? std::string("a program of another user") : holder.name + " (another user\u2019s)";
    case Kind::loop:
      return holder.name + " (a loop over a file on the drive)";
    case Kind::namespaces:
      return holder.name + " (keeps a mount namespace that may hold the drive)";
    case Kind::parked:
      return holder.name + " (has files waiting in a socket, maybe the drive\u2019s)";
  }
  return holder.name;
}

}  // namespace kavri::DetachReportLines
