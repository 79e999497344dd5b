// A strict reader of RFC 3986 URIs, enough to judge a download address:
//   URI       = scheme ":" hier-part [ "?" query ] [ "#" fragment ]
//   hier-part = "//" authority path-abempty / path-absolute / path-rootless / path-empty
//   authority = [ userinfo "@" ] host [ ":" port ]
#include "FenwardenCore/UpdateManifestChecks.hpp"

namespace kavri::detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or the start
// of a well-formed percent escape.
bool allOf(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // IP-literal: only its outline is checked; no such host is ever allowed.
    return host.size() >= 2 && host.back() == ']' && allOf(host.substr(1, host.size() - 2), ":");
  }
  return allOf(host, "");
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view text) {
  URLParts parts;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  parts.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!allOf(rest.substr(hash + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t query = rest.find('?'); query != std::string_view::npos) {
    if (!allOf(rest.substr(query + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, query);
  }

  if (rest.substr(0, 2) == "//") {
    parts.hasAuthority = true;
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
      if (!allOf(authority.substr(0, at), ":")) return std::nullopt;
      parts.hasUserInfo = true;
      authority = authority.substr(at + 1);
    }
    // The port follows the last ":" that is not inside an IP literal.
    const std::size_t close = authority.rfind(']');
    const std::size_t portColon = authority.rfind(':');
    std::string_view host = authority;
    if (portColon != std::string_view::npos && (close == std::string_view::npos || portColon > close)) {
      host = authority.substr(0, portColon);
      const std::string_view port = authority.substr(portColon + 1);
      std::uint64_t value = 0;
      for (char c : port) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFULL) value = 0xFFFFFFFFULL;  // too large to be 443 either way
      }
      if (!port.empty()) parts.port = static_cast<std::uint32_t>(value);
    }
    if (!validHost(host)) return std::nullopt;
    parts.host = std::string(host);
  }

  if (!allOf(rest, ":@/")) return std::nullopt;
  parts.path = std::string(rest);
  return parts;
}

}  // namespace kavri::detail
