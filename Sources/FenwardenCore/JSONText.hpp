// JSON text to JSONValue and back.
//
// The reader keeps every number's kind: a numeral with a fraction or an
// exponent is a `number`, a whole numeral that fits 64 signed bits an
// `integer`, and a larger one a `number`. Non-finite results, malformed text,
// invalid UTF-8 and documents nested deeper than maxDepth are refused.
//
// The writer is the one form of every header file and keychain copy:
// pretty-printed with two spaces, keys sorted at every level by their UTF-8
// bytes, "/" escaped as "\/", numbers written so they read back as the same
// kind. It refuses only a non-finite number and text that is not UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FenwardenCore/JSONValue.hpp"

namespace kavri {

// A document that cannot be read, or a value that cannot be written.
class JSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace JSONText {

inline constexpr std::size_t maxDepth = 256;

JSONValue read(std::string_view text);
inline JSONValue read(std::span<const std::uint8_t> bytes) {
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write(const JSONValue& value, std::string& out);
inline std::string write(const JSONValue& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace JSONText
}  // namespace kavri
