// The update manifest check: the only judge of whether a downloaded manifest
// is genuine and well-formed. It checks the size, then the detached signature
// against the given public keys, and only then reads a single byte of JSON.
//
// Manifest: a JSON object with "version", "url", "size", "sha256" and an
// optional "minimum_os"; other keys are ignored. Signature: standard base64
// of a DER ECDSA P-256/SHA-256 signature over the manifest bytes as served.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenCore/UpdateVersion.hpp"

namespace kavri {

struct UpdateInfo {
  UpdateVersion version;
  // The manifest's own text of the download address, after validation.
  std::string url;
  std::string fileName;
  std::int64_t size = 0;
  // 64 lower-case hexadecimal digits.
  std::string sha256;
  std::optional<std::vector<int>> minimumOS;

  bool operator==(const UpdateInfo&) const = default;
};

class UpdateManifestError : public std::exception {
 public:
  enum class Kind { malformed, invalid, badSignature };

  static UpdateManifestError malformed(std::string text) { return {Kind::malformed, std::move(text)}; }
  static UpdateManifestError invalid(std::string text) { return {Kind::invalid, std::move(text)}; }
  static UpdateManifestError badSignature() { return {Kind::badSignature, {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override;

  friend bool operator==(const UpdateManifestError& a, const UpdateManifestError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  UpdateManifestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

namespace UpdateManifest {

enum class Platform { windows, macos, linux };
std::optional<Platform> platformFromRawValue(std::string_view raw);
std::string_view rawValue(Platform platform);
// The file extension the installer's name must end with (any letter case).
std::string_view installerExtension(Platform platform);

// The one host a download may name, lower case; a build setting.
extern const std::string_view allowedHost;
// True when the URL is https on the allowed host, with no user name or
// password and no port but 443: the only place a download, and any redirect
// on the way to the manifest or the installer, may lead.
bool isAllowedURL(std::string_view url);
inline constexpr std::size_t maxManifestBytes = 65536;
inline constexpr std::int64_t maxInstallerBytes = 1073741824;

// The keys the maker signs with, as built in (base64 DER SubjectPublicKeyInfo,
// P-256). Empty unless the build names some; then nothing verifies.
std::vector<std::string> builtInPublicKeys();

// Returns a fully checked UpdateInfo or throws UpdateManifestError. Keys that
// do not decode or are not P-256 are skipped. Logs nothing.
UpdateInfo parse(std::span<const std::uint8_t> manifest, std::string_view signature, Platform platform,
                 const std::vector<std::string>& publicKeys);

}  // namespace UpdateManifest
}  // namespace kavri
