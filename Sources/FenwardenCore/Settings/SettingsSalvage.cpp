/*
 * Recovers settings from damaged JSON text by its line layout, using indentation instead of
 * brackets to find where things begin and end. read groups the lines at two spaces into members
 * and parses each alone. Where a member fails but its opening line still names a list, the lines
 * at four spaces are grouped and parsed the same way. join then merges two such results without
 * replacing what the first one holds.
 */
#include "FenwardenCore/Settings/SettingsSalvage.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/JSONText.hpp"

namespace kavri::SettingsSalvage {

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t indentOf(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

bool closes(std::string_view line, std::size_t indent) {
  return indentOf(line) == indent && line.size() > indent && (line[indent] == '}' || line[indent] == ']');
}

// Entries written at `indent`: the line that opens each, the deeper lines
// after it, and the line at the same depth that closes it.
std::vector<std::vector<std::string_view>> entriesAt(const std::vector<std::string_view>& lines, std::size_t indent) {
  std::vector<std::vector<std::string_view>> entries;
  std::vector<std::string_view>* open = nullptr;
  for (const auto line : lines) {
    const std::size_t depth = indentOf(line);
    if (open && (depth > indent || closes(line, indent))) {
      open->push_back(line);
      if (depth == indent) open = nullptr;
      continue;
    }
    // A line this shallow that closes nothing ends the open entry, so a damaged closing bracket
    // does not draw the next entry in.
    open = nullptr;
    if (depth != indent || line.size() == indent || closes(line, indent)) continue;
    // Adding an entry may move the earlier ones, but open is set to the new element at that
    // moment, so it never points at a moved one.
    open = &entries.emplace_back(std::vector<std::string_view>{line});
  }
  return entries;
}

std::string joined(const std::vector<std::string_view>& lines) {
  std::string text;
  for (const auto line : lines) (text += line) += '\n';
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Drops the separator so the entry parses alone: a line holding "a", becomes "a".
  if (!text.empty() && text.back() == ',') text.pop_back();
  return text;
}

std::optional<JSONValue> parsed(std::string_view text) {
  try {
    return JSONText::read(text);
  } catch (const JSONError&) {
    return std::nullopt;
  }
}

// An entry whose separator was the damaged byte reads without it.
std::optional<JSONValue> entryValue(const std::string& text) {
  // The full text goes first, because cutting a byte off a good value can leave another good
  // value: 12 would read as 1.
  if (auto value = parsed(text)) return value;
  if (text.size() < 2) return std::nullopt;
  return parsed(std::string_view(text).substr(0, text.size() - 1));
}

// A list's key from its opening line (`  "key": [`), whatever became of the
// colon; none when the name itself or the bracket is damaged.
std::optional<std::string> listKey(std::string_view line) {
  const auto last = line.find_last_not_of(' ');
  if (last == std::string_view::npos || line[last] != '[') return std::nullopt;
  const auto open = line.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  for (auto at = open + 1; at < line.size(); ++at) {
    if (line[at] == '\\') {
      // Skips the escaped character, so \" inside the name does not end it.
      ++at;
    } else if (line[at] == '"') {
      const auto key = parsed(line.substr(open, at - open + 1));
      if (!key || !key->asString()) return std::nullopt;
      return *key->asString();
    }
  }
  return std::nullopt;
}

}  // namespace

JSONValue::Object read(std::string_view text) {
  JSONValue::Object found;
  const auto lines = linesOf(text);
  for (const auto& member : entriesAt(lines, 2)) {
    if (const auto whole = parsed("{" + joined(member) + "}")) {
      if (const auto* object = whole->asObject()) {
        for (const auto& [key, value] : *object) found.insert_or_assign(key, value);
      }
      continue;
    }
    const auto key = listKey(member.front());
    if (!key) continue;
    JSONValue::Array entries;
    // The list's own closing line is still in here, but at two spaces entriesAt passes over it
    // when asked for four.
    const std::vector<std::string_view> inner(member.begin() + 1, member.end());
    for (const auto& entry : entriesAt(inner, 4)) {
      if (auto value = entryValue(joined(entry))) entries.push_back(std::move(*value));
    }
    // A list with no readable entry is still recorded, as an empty list.
    found.insert_or_assign(*key, JSONValue::array(std::move(entries)));
  }
  return found;
}

void join(JSONValue::Object& into, const JSONValue::Object& more) {
  for (const auto& [key, value] : more) {
    auto it = into.find(key);
    if (it == into.end()) {
      into.emplace(key, value);
      continue;
    }
    auto* list = it->second.asArray();
    const auto* extra = value.asArray();
    if (!list || !extra) continue;
    for (const auto& entry : *extra) {
      // Searches the list as it grows, so an entry that appears twice in the added list goes in
      // once.
      if (std::find(list->begin(), list->end(), entry) == list->end()) list->push_back(entry);
    }
  }
}

}  // namespace kavri::SettingsSalvage
