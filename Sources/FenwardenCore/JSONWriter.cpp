// Writes a JSONValue as the pretty, key-sorted text of header files.
#include <charconv>
#include <cmath>
#include <cstring>

#include "FenwardenCore/JSONText.hpp"

namespace kavri::JSONText {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. A
  // continuation byte (0x80 to 0xBF) in this place falls through to the final else and gives 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // This has to come before the reads below: a sequence cut off by the end of the text gives 0
  // instead of reading past it.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// ASCII is handled a byte at a time, while a byte from 0x80 up is checked and copied as a whole
// sequence, so i is at the start of a character on every pass.
void writeString(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s, i);
      if (n == 0) throw JSONError("Text is not valid UTF-8");
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices and
// ec needs no check. to_chars adds no terminating zero; end marks where the text stops.
void writeInteger(std::int64_t v, std::string& out) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

// to_chars without a precision gives the shortest text that reads back as the same double. 1e100
// comes out as "1e+100", whose exponent already marks it as floating-point, while -0.0 comes out
// as "-0" and needs the suffix.
void writeNumber(double v, std::string& out) {
  if (!std::isfinite(v)) throw JSONError("Invalid number in JSON write (not finite)");
  char buffer[40];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
  // The shortest form of 3.0 is "3", which would read back as an integer.
  if (std::memchr(buffer, '.', static_cast<std::size_t>(end - buffer)) == nullptr &&
      std::memchr(buffer, 'e', static_cast<std::size_t>(end - buffer)) == nullptr)
    out += ".0";
}

void newline(std::size_t depth, std::string& out) {
  out += '\n';
  out.append(2 * depth, ' ');
}

void writeValue(const JSONValue& value, std::size_t depth, std::string& out);

// One member or element per line, indented one level deeper than the brackets.
template <class Container, class WriteOne>
void writeContainer(const Container& items, char open, char close, std::size_t depth, std::string& out,
                    WriteOne writeOne) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    newline(depth + 1, out);
    writeOne(item);
  }
  // An empty container stays on one line as "[]" or "{}". At depth 0, an array of 1 and 2 puts
  // each element on its own line after two spaces, and the closing bracket on a line with no
  // indent.
  if (!items.empty()) newline(depth, out);
  out += close;
}

// Each accessor is dereferenced without a null check because the case has already established the
// kind.
void writeValue(const JSONValue& value, std::size_t depth, std::string& out) {
  switch (value.kind()) {
    case JSONValue::Kind::string: writeString(*value.asString(), out); break;
    case JSONValue::Kind::number: writeNumber(*value.asNumber(), out); break;
    case JSONValue::Kind::integer: writeInteger(*value.asInteger(), out); break;
    case JSONValue::Kind::boolean: out += *value.asBool() ? "true" : "false"; break;
    case JSONValue::Kind::null: out += "null"; break;
    case JSONValue::Kind::object:
      // std::map keeps the keys sorted by their bytes already.
      writeContainer(*value.asObject(), '{', '}', depth, out, [&](const auto& member) {
        // Keys go through the same escaping and UTF-8 check as string values, so a malformed key
        // also throws.
        writeString(member.first, out);
        out += ": ";
        writeValue(member.second, depth + 1, out);
      });
      break;
    case JSONValue::Kind::array:
      writeContainer(*value.asArray(), '[', ']', depth, out,
                     [&](const JSONValue& element) { writeValue(element, depth + 1, out); });
      break;
  }
}

}  // namespace

// Appends to whatever out already holds; a JSONError thrown midway leaves the part written so far
// in it.
void write(const JSONValue& value, std::string& out) { writeValue(value, 0, out); }

}  // namespace kavri::JSONText
