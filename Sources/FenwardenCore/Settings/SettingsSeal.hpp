// How the settings store tells its own writes from any other text that
// still reads as settings: every file it writes carries a "checksum" member,
// the SHA-256 of the file's other members in the store's one written form.
// A file another program wrote or edited, or one damaged in a way that
// still parses (a key's name, a drive's path), no longer matches it.
// Pure: no files, no logging.
#pragma once

#include <string>

#include "FenwardenCore/JSONValue.hpp"

namespace kavri::SettingsSeal {

inline constexpr const char* member = "checksum";

// The file's text for `values`, with its checksum.
std::string write(const JSONValue::Object& values);

enum class Check {
  sealed,    // the checksum matches: the store wrote this whole
  unsealed,  // no checksum at all: written by hand or by an earlier version
  broken,    // a checksum that does not match the rest
};
struct Opened {
  Check check = Check::unsealed;
  JSONValue::Object values;  // without the checksum
};
// The settings of a file's object, and whether the store wrote them.
Opened open(JSONValue::Object object);

}  // namespace kavri::SettingsSeal
