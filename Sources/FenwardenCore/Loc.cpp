/*
 * Fills a template in one left-to-right pass, taking arguments in order; inserted text is not
 * scanned for placeholders, and surplus arguments are ignored.
 */
#include "FenwardenCore/Loc.hpp"

namespace kavri::Loc {

std::string t(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char spec = format[++i];
    if (spec == '%') {
      out += '%';
    } else if ((spec == 'd' || spec == '@') && next < args.size()) {
      // The argument's type, not the letter, decides the output: "%d" with a string argument
      // inserts that string.
      const Arg& a = args[next++];
      if (const auto* n = std::get_if<std::int64_t>(&a)) {
        out += std::to_string(*n);
      } else {
        out += std::get<std::string>(a);
      }
    } else {
      // A placeholder without an argument stays as written.
      out += '%';
      out += spec;
    }
  }
  return out;
}

}  // namespace kavri::Loc
