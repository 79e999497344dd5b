/*
 * Turns the raw bytes of a downloaded update manifest into a checked UpdateInfo, or throws at the
 * first rule that fails. parse works in a fixed order: size limit, signature, JSON, then one read
 * function per field, where readFileName takes the URL parts that readURL has already accepted.
 * isAllowedURL answers for an address given on its own and shares allowedURLParts with readURL, so
 * both apply one rule. Nothing is kept between calls.
 */
#include "FenwardenCore/UpdateManifest.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "FenwardenCore/UpdateManifestChecks.hpp"
#include "FenwardenCore/UpdateVersionText.hpp"

namespace kavri {

const char* UpdateManifestError::what() const noexcept {
  switch (kind_) {
    case Kind::malformed:
    case Kind::invalid:
      // The pointer leads into text_, so it is good only as long as this error object lives.
      return text_.c_str();
    case Kind::badSignature:
      return "Bad signature.";
  }
  return "";
}

namespace UpdateManifest {

// The extern declaration in the header gives this constant external linkage; without it a
// constexpr would be local to this file. Hosts are lower-cased before they are compared with it,
// so a setting with capitals would match none.
constexpr std::string_view allowedHost = KAVRI_UPDATE_HOST;

namespace {

using Json = nlohmann::json;

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Null both for a missing key and for a value that is not a string. The pointer leads into doc, so
// doc must outlive it.
const std::string* stringField(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return (it != doc.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
}

UpdateVersion readVersion(const Json& doc) {
  const std::string* text = stringField(doc, "version");
  const auto version = text ? UpdateVersion::parse(*text) : std::nullopt;
  if (!version) throw UpdateManifestError::invalid("Bad version.");
  return *version;
}

std::optional<detail::URLParts> allowedURLParts(std::string_view text) {
  auto url = detail::parseURL(text);
  if (!url || url->scheme != "https" || !url->hasAuthority || lowerAscii(url->host) != allowedHost ||
      url->hasUserInfo || (url->port && *url->port != 443)) {
    return std::nullopt;
  }
  return url;
}

detail::URLParts readURL(const Json& doc) {
  const std::string* text = stringField(doc, "url");
  const auto url = text ? allowedURLParts(*text) : std::nullopt;
  if (!url) throw UpdateManifestError::invalid("Download URL is not allowed.");
  return *url;
}

// Takes what follows the last slash of the path: "/dl/App-1.2.exe" gives "App-1.2.exe". A path
// that ends in a slash gives an empty name and is refused, and so is a name with a percent escape,
// since "%" is not among the allowed characters.
std::string readFileName(const detail::URLParts& url, Platform platform) {
  const std::size_t slash = url.path.rfind('/');
  const std::string name = slash == std::string::npos ? url.path : url.path.substr(slash + 1);
  const std::string_view extension = installerExtension(platform);
  const bool charsOK =
      !name.empty() && name.size() <= 100 && isAsciiAlnum(name[0]) &&
      std::all_of(name.begin(), name.end(), [](char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; });
  if (!charsOK || !lowerAscii(name).ends_with(extension))
    throw UpdateManifestError::invalid("Bad installer file name.");
  return name;
}

std::int64_t readSize(const Json& doc) {
  const auto it = doc.find("size");
  // Unsigned is how the reader keeps every non-negative integer; negative ones,
  // fractions, exponents, strings and booleans all fail here.
  if (it == doc.end() || !it->is_number_unsigned()) throw UpdateManifestError::invalid("Bad size.");
  const auto value = it->get<std::uint64_t>();
  // Compared while still unsigned, so a number too large for int64 is refused before the cast
  // below: 1073741824 passes, 1073741825 does not.
  if (value < 1 || value > static_cast<std::uint64_t>(maxInstallerBytes))
    throw UpdateManifestError::invalid("Bad size.");
  return static_cast<std::int64_t>(value);
}

std::string readSHA256(const Json& doc) {
  const std::string* text = stringField(doc, "sha256");
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (!text || text->size() != 64 || !std::all_of(text->begin(), text->end(), isHex)) {
    throw UpdateManifestError::invalid("Bad sha256.");
  }
  // Either letter case is accepted, but UpdateInfo promises lower case.
  return lowerAscii(*text);
}

// Only a missing key means "no minimum". A key that is present must be a string of two to four
// numbers: "10.15" gives {10, 15}, while "11" or a JSON null throws.
std::optional<std::vector<int>> readMinimumOS(const Json& doc) {
  const auto it = doc.find("minimum_os");
  if (it == doc.end()) return std::nullopt;
  auto parts = it->is_string() ? detail::parseDottedNumbers(it->get_ref<const std::string&>(), 2, 4) : std::nullopt;
  if (!parts) throw UpdateManifestError::invalid("Bad minimum_os.");
  return parts;
}

}  // namespace

std::optional<Platform> platformFromRawValue(std::string_view raw) {
  // The match is exact, letter case included. A new Platform must be added to this list as well as
  // to the switches below.
  for (const Platform platform : {Platform::windows, Platform::macos, Platform::linux}) {
    if (raw == rawValue(platform)) return platform;
  }
  return std::nullopt;
}

std::string_view rawValue(Platform platform) {
  switch (platform) {
    case Platform::windows:
      return "windows";
    case Platform::macos:
      return "macos";
    case Platform::linux:
      return "linux";
  }
  return "";
}

std::string_view installerExtension(Platform platform) {
  switch (platform) {
    case Platform::windows:
      return ".exe";
    case Platform::macos:
      return ".dmg";
    case Platform::linux:
      return ".deb";
  }
  return "";
}

bool isAllowedURL(std::string_view url) { return allowedURLParts(url).has_value(); }

UpdateInfo parse(std::span<const std::uint8_t> manifest, std::string_view signature, Platform platform,
                 const std::vector<std::string>& publicKeys) {
  if (manifest.size() > maxManifestBytes) throw UpdateManifestError::malformed("Manifest too large.");
  // Nothing of the manifest is interpreted before its signature holds.
  if (!detail::manifestSignatureVerifies(manifest, signature, publicKeys)) throw UpdateManifestError::badSignature();

  // Of duplicate keys the last one counts (the reader's own rule).
  const Json doc = Json::parse(manifest.begin(), manifest.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, a failed parse comes back as a discarded value. Valid JSON of
  // another kind, such as an array, is refused here too, so the readers can look up keys.
  if (doc.is_discarded() || !doc.is_object()) throw UpdateManifestError::malformed("Not a JSON object.");

  UpdateInfo info;
  info.version = readVersion(doc);
  const detail::URLParts url = readURL(doc);
  // stringField cannot return null here, because readURL would have thrown.
  info.url = *stringField(doc, "url");
  info.fileName = readFileName(url, platform);
  info.size = readSize(doc);
  info.sha256 = readSHA256(doc);
  info.minimumOS = readMinimumOS(doc);
  return info;
}

}  // namespace UpdateManifest
}  // namespace kavri
