// UpdateManifest.parse must answer every input with a checked UpdateInfo or an
// UpdateManifestError. Each input is signed with a key made at start-up, so
// the JSON and field checks behind the signature are fuzzed; the same bytes
// are also tried as the signature text of themselves, for the signature
// decoding. Whatever parse accepts must keep the manifest rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/FenwardenCore/UpdateManifestTestSigner.hpp"
#include "FenwardenCore/UpdateManifest.hpp"

namespace {

using namespace kavri;

const kavri::testing::TestSigner& signer() {
  static const kavri::testing::TestSigner s;
  return s;
}

bool lowerHex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void checkAccepted(const UpdateInfo& info, UpdateManifest::Platform platform) {
  if (info.size < 1 || info.size > UpdateManifest::maxInstallerBytes) std::abort();
  if (!lowerHex(info.sha256)) std::abort();
  if (info.fileName.empty() || info.fileName.size() > 100) std::abort();
  const std::string extension(UpdateManifest::installerExtension(platform));
  std::string lowered = info.fileName;
  for (char& c : lowered) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (!lowered.ends_with(extension)) std::abort();
  if (info.url.rfind("https://", 0) != 0) std::abort();
  if (info.minimumOS && (info.minimumOS->size() < 2 || info.minimumOS->size() > 4)) std::abort();
}

void attempt(std::span<const std::uint8_t> manifest, const std::string& signature, UpdateManifest::Platform platform,
             const std::vector<std::string>& keys) {
  try {
    checkAccepted(UpdateManifest::parse(manifest, signature, platform, keys), platform);
  } catch (const UpdateManifestError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> keys{signer().publicKey()};
  const std::span<const std::uint8_t> manifest(data, size);
  constexpr UpdateManifest::Platform platforms[] = {UpdateManifest::Platform::macos, UpdateManifest::Platform::windows,
                                                    UpdateManifest::Platform::linux};
  const auto platform = platforms[size % 3];
  attempt(manifest, signer().sign(manifest), platform, keys);
  attempt(manifest, std::string(reinterpret_cast<const char*>(data), size), platform, keys);
  return 0;
}
