/*
 * Finds the run of bands set aside for the decoy inside the real bundle and fills it with a fresh
 * image. The image is made in a temporary bundle and limited in size, then its bands move into the
 * region. A control band written last holds the image's passphrase, its band list and its sealed
 * token, all under a key derived from the decoy password. The opening flow reads these back, so
 * order and layout here must match it.
 */
#include "RegistryKit/DecoyRegion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "RegistryKit/DecoySetupError.hpp"
#include "RegistryKit/RegistryTypes.hpp"
#include "SystemKit/SharedPaths.hpp"

namespace kavri::DecoyRegion {

namespace fs = std::filesystem;

std::optional<Place> locate(const fs::path& driveRoot, const std::string& vaultID) {
  Place place;
  place.bundle = driveRoot / "container.sparsebundle";
  place.layout = DecoyVaultStore::readLayout(place.bundle);
  const auto start = DecoyVault::bandStart(vaultID, place.layout.totalBands(), DecoyVault::reservedBands);
  if (!start) return std::nullopt;
  place.start = *start;
  return place;
}

// The bands are shared by hard links, which cannot cross file systems, so the bundle and the
// temporary folder must report the same device number.
void requireLinkable(const fs::path& bundle) {
  struct stat host {}, temporary {};
  const fs::path folder = SharedPaths::temporaryFolder();
  if (::stat(bundle.c_str(), &host) != 0 || ::stat(folder.c_str(), &temporary) != 0) {
    throw FenwardenError::unwrapFailed();
  }
  if (host.st_dev != temporary.st_dev) throw DecoySetupError::otherFileSystem();
}

namespace {

std::vector<std::uint8_t> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read the new image's token", path, std::make_error_code(std::errc::io_error));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read the new image's token", path, std::make_error_code(std::errc::io_error));
  return bytes;
}

}  // namespace

void rebuild(const SecureBytes& password, const Place& place, const std::string& vaultID, VolumeManager& volume,
             const LimitImage& limit) {
  requireLinkable(place.bundle);
  const auto end = RegistryTypes::decoyContainerEnd(place.layout, place.start);
  if (!end) throw DecoySetupError::noDecoyRegion();
  const SecureBytes passphrase = DecoyVault::randomContainerPassphrase();

  const fs::path temporary = SharedPaths::temporaryFolder() / (Randomness::uuid(true) + ".sparsebundle");
  // Declared before the other guards, so it runs last on each way out; the error code keeps a
  // failed removal from throwing while another exception unwinds.
  struct RemoveTemporary {
    const fs::path& path;
    ~RemoveTemporary() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeTemporary{temporary};

  // Bytes become whole MiB, rounding down: 10485760 gives 10. The image claims the real drive's
  // full size, and the limit below keeps its contents before the region's end.
  volume.create(temporary, place.layout.totalBytes / 1048576, "KAVRI", passphrase);
  limit(temporary, passphrase, *end);

  std::vector<std::uint8_t> token = readWhole(temporary / "token");
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }
  } wipeToken{token};
  // An oversized token would make the fill length below negative.
  if (token.empty() || static_cast<std::int64_t>(token.size()) > DecoyVaultStore::tokenPlainLength) {
    throw FenwardenError::unwrapFailed();
  }

  // Read before the bands move in, since teardown needs the earlier time to put back.
  const WallTime restore =
      DecoyVaultStore::neighbourMTime(place.bundle, {place.start, place.start + DecoyVault::reservedBands});
  const auto indices = DecoyVaultStore::absorbBands(temporary, place.bundle, place.start, DecoyVault::reservedBands);
  // Until a control band lists them, bands in the region read as the real
  // drive's and every later attempt would refuse the region: a failure
  // before it is written takes them out again.
  struct TakeBackBands {
    const Place& place;
    std::size_t count;
    bool kept = false;
    ~TakeBackBands() {
      if (kept) return;
      for (std::size_t k = 0; k < count; ++k) {
        std::error_code ignored;
        // The control band sits at the start and image bands follow: start 100 with three indices
        // removes 101 to 103.
        fs::remove(DecoyVaultStore::bandPath(place.bundle, place.start + 1 + static_cast<std::int64_t>(k)), ignored);
      }
    }
  } takeBack{place, indices.size()};

  const SecureBytes key = DecoyVault::containerKey(password, vaultID, DecoyVault::pbkdf2Iterations);
  // Sealed at one fixed length with random fill, so the size on disk does not reveal the token's;
  // the control block keeps the true length for cutting it back.
  const SecureBytes padded(static_cast<std::ptrdiff_t>(DecoyVaultStore::tokenPlainLength));
  std::copy(token.begin(), token.end(), padded.mutableBytes().begin());
  const auto fill = Randomness::bytes(DecoyVaultStore::tokenPlainLength - static_cast<std::int64_t>(token.size()));
  std::copy(fill.begin(), fill.end(), padded.mutableBytes().begin() + static_cast<std::ptrdiff_t>(token.size()));
  const Crypto::GCMBox box = Crypto::gcmSeal(key, padded, Crypto::utf8(vaultID));
  padded.zeroize();
  // Nonce first, because opening splits the sealed bytes after the first 12.
  std::vector<std::uint8_t> sealed = box.nonce;
  sealed.insert(sealed.end(), box.ciphertextAndTag.begin(), box.ciphertextAndTag.end());

  const DecoyVault::Control control{static_cast<std::int64_t>(token.size()), passphrase, indices};
  const auto block = DecoyVault::sealControlBlock(control, key, vaultID);
  key.zeroize();
  DecoyVaultStore::writeControlBand(place.bundle, place.start, place.layout.bandSize, block, sealed);
  // Set only once the control band is written; a teardown failure after this leaves the new decoy
  // in place.
  takeBack.kept = true;
  DecoyVaultStore::teardown(temporary, place.bundle, place.start, static_cast<std::int64_t>(indices.size()), restore);
  passphrase.zeroize();
}

}  // namespace kavri::DecoyRegion
