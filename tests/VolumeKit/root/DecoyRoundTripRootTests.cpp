/*
 * Takes a decoy drive through its whole life inside the band files of a real drive's image. The
 * real drive is first limited to end before a region of reserved bands; a separately created decoy
 * image is then absorbed into that region behind a control band. Opening reads the control band,
 * assembles a wrapper image from the listed bands and attaches it; locking takes new bands back,
 * rewrites the control band and tears the wrapper down. At the end both drives must still hold
 * their own files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "RootSupport.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Store = DecoyVaultStore;

constexpr std::string_view kVaultID = "6d1f0a6e-3c1b-4f7e-9a51-0b9e2c7d4a10";

// A view of the constant's characters, without a copy. Sealing and opening the token must both
// pass these same bytes, or authentication fails.
std::span<const std::uint8_t> idBytes() {
  return {reinterpret_cast<const std::uint8_t*>(kVaultID.data()), kVaultID.size()};
}

WallTime mtimeOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Seconds and nanoseconds are joined before the cast to WallTime's own resolution, the type the
  // stamp below has.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class DecoyRoundTrip : public test::RealToolsTest {
 protected:
  // The decoy's token, padded and sealed under the control key.
  std::vector<std::uint8_t> sealToken(const std::vector<std::uint8_t>& token, const SecureBytes& key) {
    // The plain text has a fixed length, so the sealed size does not depend on the token. The
    // token must not be longer than that, since the copy does not check it.
    SecureBytes padded(Store::tokenPlainLength);
    std::copy(token.begin(), token.end(), padded.mutableBytes().begin());
    // Random bytes fill the rest. Nothing in the padding marks where the token ends; that is known
    // only from tokenLength in the control block.
    Randomness::fill(padded.mutableBytes().subspan(token.size()));
    const auto box = Crypto::gcmSeal(key, padded, idBytes());
    // The nonce goes first and the ciphertext with its tag follows; open() relies on this order
    // when it splits the bytes at 12.
    std::vector<std::uint8_t> sealed = box.nonce;
    sealed.insert(sealed.end(), box.ciphertextAndTag.begin(), box.ciphertextAndTag.end());
    return sealed;
  }

  struct Opened {
    DecoyVault::Control control;
    std::vector<std::uint8_t> token;
  };
  // The reverse of set-up. The control block is opened first because its tokenLength is needed to
  // cut the padding off the token.
  Opened open(const fs::path& host, std::int64_t start, const SecureBytes& key) {
    Opened opened{DecoyVault::openControlBlock(Store::readControlBlock(host, start), key, kVaultID), {}};
    const auto sealed = Store::readEncryptedToken(host, start, Store::sealedTokenLength);
    const Crypto::GCMBox box{{sealed.begin(), sealed.begin() + 12}, {sealed.begin() + 12, sealed.end()}};
    const auto plain = Crypto::gcmOpen(key, box, idBytes());
    opened.token.assign(plain.bytes().begin(), plain.bytes().begin() + opened.control.tokenLength);
    return opened;
  }
};

TEST_F(DecoyRoundTrip, DecoyLivesInTheRealDrivesSlotsAndBothKeepTheirFiles) {
  // The real drive, limited to end before its decoy region.
  const fs::path host = makeDriveFolder("host");
  createImage(host, 25600);
  const auto layout = Store::readLayout(host);
  const auto start = DecoyVault::bandStart(kVaultID, layout.totalBands(), DecoyVault::reservedBands);
  ASSERT_TRUE(start.has_value());
  // The limit follows from where the region starts, so the region has to be known before the
  // container is resized, and the resize comes before any file is written.
  const std::int64_t limitEnd = Store::partitionLimitEnd(*start, layout.bandSize);
  ContainerLimit::enforce(host.string(), passphrase, limitEnd);
  {
    const MountPoint real = manager.attach(host, std::nullopt, passphrase, false);
    test::writeText(real.path / "real.txt", "the real drive's file");
    manager.detach(real, false);
  }
  // Writing a file to the limited real drive must not have created a band in the reserved region.
  EXPECT_EQ(Store::regionState(host, *start, DecoyVault::reservedBands), Store::RegionState::empty);

  // Set-up: a fresh decoy image moves into the slots behind a control band.
  const fs::path staging = home->home() / "staging/decoy.sparsebundle";
  fs::create_directories(staging.parent_path());
  const SecureBytes decoyPassphrase = DecoyVault::randomContainerPassphrase();
  // The decoy has the host's size and limit because its wrapper is later assembled with the host's
  // band size and total bytes.
  manager.create(staging, 25600, "KAVRI", decoyPassphrase);
  ContainerLimit::enforce(staging.string(), decoyPassphrase, limitEnd);
  // Read now, because the staging folder is deleted below and the token is then kept only in
  // sealed form.
  const auto token = test::bytesOf(test::readText(staging / "token"));
  // Taken before the decoy's bands arrive, so that the time comes from the host's own neighbouring
  // bands. Both later teardowns reuse it.
  const WallTime stamp = Store::neighbourMTime(host, {*start, *start + DecoyVault::reservedBands});
  const auto indices = Store::absorbBands(staging, host, *start, DecoyVault::reservedBands);
  const SecureBytes key =
      DecoyVault::containerKey(SecureBytes::fromText("decoy password"), kVaultID, DecoyVault::pbkdf2Iterations);
  DecoyVault::Control control{static_cast<std::int64_t>(token.size()), decoyPassphrase, indices};
  Store::writeControlBand(host, *start, layout.bandSize, DecoyVault::sealControlBlock(control, key, kVaultID),
                          sealToken(token, key));
  // No wrapper exists yet at this point, so only the host's bands are passed on for the stamp.
  Store::teardown(std::nullopt, host, *start, control.bandCount(), stamp);
  fs::remove_all(staging.parent_path());
  EXPECT_EQ(Store::regionState(host, *start, DecoyVault::reservedBands), Store::RegionState::hasDecoy);

  // Open, write through the wrapper, lock.
  Opened opened = open(host, *start, key);
  EXPECT_EQ(opened.token, token);
  EXPECT_EQ(opened.control.bandIndices, indices);
  const fs::path wrapper = Store::assembleWrapper(host, *start, opened.control.bandIndices, opened.token,
                                                  layout.bandSize, layout.totalBytes, Store::wrapperRoot());
  const MountPoint decoy = manager.attach(wrapper, std::nullopt, opened.control.containerPassphrase, false);
  std::string big(24 << 20, '\0');
  // The letters repeat every 26 bytes: 'a', then 'f' (31 % 26 = 5), then 'k' (62 % 26 = 10). At 24
  // MiB the file is meant to need bands that the fresh image did not have.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 31) % 26);
  test::writeText(decoy.path / "decoy.txt", "the decoy drive's file");
  test::writeText(decoy.path / "big.bin", big);
  manager.detach(decoy, false);

  // The order matters: detach first so the data is in the band files, then take the new bands
  // back, then write the control band, and only then tear down the wrapper.
  const auto reabsorbed = Store::reabsorbNewBands(wrapper, host, *start, opened.control.bandIndices,
                                                  DecoyVault::reservedBands, false);
  EXPECT_FALSE(reabsorbed.overflowed);
  EXPECT_GT(reabsorbed.indices.size(), indices.size()) << "bands the decoy created while attached";
  // Without the longer list in the control band the next open would assemble a wrapper that lacks
  // the new bands.
  opened.control.bandIndices = reabsorbed.indices;
  Store::writeControlBand(host, *start, layout.bandSize, DecoyVault::sealControlBlock(opened.control, key, kVaultID),
                          sealToken(opened.token, key));
  Store::teardown(wrapper, host, *start, opened.control.bandCount(), stamp);
  EXPECT_FALSE(fs::exists(wrapper));
  // The range includes bandCount because the control band comes first: with 3 decoy bands, start
  // to start + 3 are checked. A slot may have no file, so absent ones are skipped.
  for (std::int64_t i = 0; i <= opened.control.bandCount(); ++i) {
    const fs::path band = Store::bandPath(host, *start + i);
    if (fs::exists(band)) {
      EXPECT_EQ(mtimeOf(band), stamp) << "band " << *start + i;
    }
  }

  // Both drives still hold their files.
  const Opened again = open(host, *start, key);
  // A fresh open with the same key proves that the second control band, not the first, is what is
  // stored now.
  EXPECT_EQ(again.control.bandIndices, reabsorbed.indices);
  const fs::path wrapper2 = Store::assembleWrapper(host, *start, again.control.bandIndices, again.token,
                                                   layout.bandSize, layout.totalBytes, Store::wrapperRoot());
  const MountPoint decoy2 = manager.attach(wrapper2, std::nullopt, again.control.containerPassphrase, true);
  EXPECT_EQ(test::readText(decoy2.path / "decoy.txt"), "the decoy drive's file");
  // Compared inside EXPECT_TRUE so that a failure does not print 24 MiB of text twice.
  EXPECT_TRUE(test::readText(decoy2.path / "big.bin") == big);
  manager.detach(decoy2, false);
  Store::teardown(wrapper2, host, *start, again.control.bandCount(), stamp);

  // The real drive is attached last, after the decoy has written its large file, so damage done by
  // those writes could show here.
  const MountPoint real = manager.attach(host, std::nullopt, passphrase, true);
  EXPECT_EQ(test::readText(real.path / "real.txt"), "the real drive's file");
  EXPECT_FALSE(fs::exists(real.path / "decoy.txt"));
  manager.detach(real, false);
}

}  // namespace
}  // namespace kavri
