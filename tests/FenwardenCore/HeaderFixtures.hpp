// Helpers shared by the header tests: sample headers, a private temporary
// folder, and small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/HeaderStore.hpp"

namespace kavri::testing {

// Unlockers made here differ only in their id. Salts, wrappedVMK and the fixed creation time are
// the same, so two calls with one id give equal unlockers.
inline Unlocker sampleKeyUnlocker(std::string id) {
  return Unlocker{.id = std::move(id),
                  .type = UnlockerType::fido2HmacSecret,
                  .label = "First key",
                  .rpID = std::string(Header::rpID),
                  .credentialID = "Y3IaCKClcIwwbH8jTC",
                  .salt = "c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0c2FsdHNhbHQ",
                  .hkdfSalt = "aGtkZmhrZGZoa2RmaGtkZmhrZGZoa2RmaGtkZmhrZGY",
                  .wrappedVMK = {.nonce = "bm9uY2Vub25jZW5v", .ciphertextAndTag = "Y2lwaGVydGV4dA"},
                  .createdAt = "2024-05-01T10:00:00Z"};
}

// Sets no label, rpID, credentialID or salt, which only the key unlocker above fills in.
inline Unlocker sampleRecoveryUnlocker() {
  return Unlocker{.id = "u-recovery",
                  .type = UnlockerType::recoveryPhrase,
                  .hkdfSalt = "cmVjb3ZlcnlyZWNvdmVyeXJlY292ZXJ5cmVjb3Zlcnk",
                  .wrappedVMK = {.nonce = "cmVjbm9uY2VyZWNu", .ciphertextAndTag = "cmVjY2lwaGVy"},
                  .createdAt = "2024-05-01T10:00:00Z"};
}

// A header with one unlocker per id ("u-recovery" makes the phrase unlocker).
inline Header sampleHeader(std::initializer_list<const char*> unlockerIDs = {"u-01", "u-recovery"},
                           std::string label = "KAVRI",
                           std::string vaultID = "6f1c9a52-3d1e-4b8e-9a57-0c2f1d3e4b5a") {
  Header h;
  h.vaultID = std::move(vaultID);
  h.label = std::move(label);
  h.createdAt = "2024-05-01T10:00:00Z";
  h.volume = VolumeSpec{.type = "sparsebundle", .fs = "APFS", .sizeMB = 51200};
  h.policy = Policy{.requirePIN = true, .gracePeriodSec = 0, .lockOnSleep = true};
  // The unlockers keep the order of the ids, and an id given twice makes two entries. Tests index
  // into the list: by default entry 0 is the key unlocker u-01 and entry 1 the recovery phrase.
  for (const char* id : unlockerIDs)
    h.unlockers.push_back(std::string(id) == "u-recovery" ? sampleRecoveryUnlocker() : sampleKeyUnlocker(id));
  return h;
}

// The FenwardenError a call ends in, or none when it returns.
template <class Body>
std::optional<FenwardenError> errorOf(Body body) {
  // Only a FenwardenError becomes a value; an exception of another type passes through and fails
  // the test.
  try {
    body();
  } catch (const FenwardenError& e) {
    return e;
  }
  return std::nullopt;
}

// The result is cut to whole milliseconds: 1.9 ms counts as 1.
template <class Body>
std::chrono::milliseconds timed(Body body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

inline std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<std::uint8_t> bytesOf(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// A file that cannot be opened gives no value, while an empty file gives an empty string, so the
// two can be told apart.
inline std::optional<std::string> readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline void writeHeaderFile(const std::filesystem::path& p, const Header& h) {
  writeText(p, text(HeaderBytes::serialize(h)));
}

// Keeps the permission, set-id and sticky bits and drops the file type: 0100600 becomes 0600. A
// failed stat also gives 0.
inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat info {};
  if (::stat(p.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A fresh folder under the system's temporary folder, removed with all its
// content when the test ends, whatever the outcome.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "kavri-header-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // A copy would remove the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    // A test may have taken rights away from the folder, and without them its entries cannot be
    // removed. The error_code forms keep a failed cleanup from throwing out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavri::testing
