// The decoy drive's files. Its bands live in a reserved run of band slots
// inside the real drive's container.sparsebundle (the host), after a control
// band that holds its sealed control block and token. To attach the decoy a
// wrapper bundle is assembled in the wrapper root whose bands are hard links
// to those slots, so the disk tool's writes land in the host's files; when it
// is locked, bands the decoy created meanwhile move into further slots and
// the touched host bands get their neighbours' modification time back.
//
// Static file operations only: no state, no tool runs. Band numbers are
// written in lower-case hexadecimal without leading zeros.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"

namespace kavri {

// A sparse bundle's band size and nominal size (its Info.plist).
struct SparsebundleLayout {
  std::int64_t bandSize = 0;
  std::int64_t totalBytes = 0;

  std::int64_t totalBands() const;
  bool operator==(const SparsebundleLayout&) const = default;
};

struct DecoyVaultStore {
  enum class RegionState { empty, hasDecoy, occupiedByVault };

  // A decoy's token file is padded with random bytes to this length before
  // it is sealed; sealed, it carries a 12-byte nonce and a 16-byte tag more.
  static constexpr std::int64_t tokenPlainLength = 262144;
  static constexpr std::int64_t sealedTokenLength = 262172;
  static constexpr std::int64_t controlBlockLength = 16384;

  // The temporary folder + ".qm-mnt": every image under it is ours.
  static std::filesystem::path wrapperRoot();

  // headerCorrupt(false) for anything but a dictionary with integer
  // "band-size" and "size".
  static SparsebundleLayout readLayout(const std::filesystem::path& bundle);
  static std::string bandName(std::int64_t band);
  static std::filesystem::path bandPath(const std::filesystem::path& bundle, std::int64_t band);
  static std::int64_t partitionLimitEnd(std::int64_t start, std::int64_t bandSize);

  // Control block, then the sealed token, then random bytes up to bandSize,
  // written atomically to host band start.
  static void writeControlBand(const std::filesystem::path& decoy, std::int64_t start, std::int64_t bandSize,
                               std::span<const std::uint8_t> controlBlock,
                               std::span<const std::uint8_t> encryptedToken);
  // Up to 16384 bytes from the control band; unwrapFailed when it is missing
  // or empty.
  static std::vector<std::uint8_t> readControlBlock(const std::filesystem::path& decoy, std::int64_t start);
  // Exactly `length` bytes from offset 16384 of the control band, else
  // unwrapFailed.
  static std::vector<std::uint8_t> readEncryptedToken(const std::filesystem::path& decoy, std::int64_t start,
                                                      std::int64_t length);
  static RegionState regionState(const std::filesystem::path& decoy, std::int64_t start, std::int64_t reserved);

  // Moves a fresh decoy image's bands into the host's slots start+1 …, in
  // ascending band order; answers those band numbers.
  static std::vector<std::int64_t> absorbBands(const std::filesystem::path& from, const std::filesystem::path& into,
                                               std::int64_t start, std::int64_t maxSlots);

  struct Reabsorbed {
    std::vector<std::int64_t> indices;
    bool overflowed = false;
    // A band would not move (an I/O error, no room, something in the way):
    // `indices` ends with those moved so far, the rest are still in the
    // wrapper.
    bool interrupted = false;
    bool operator==(const Reabsorbed&) const = default;
  };
  // Moves bands the attached decoy created (files of link count 1 in the
  // wrapper) into the next free slots.
  static Reabsorbed reabsorbNewBands(const std::filesystem::path& wrapper, const std::filesystem::path& into,
                                     std::int64_t start, std::vector<std::int64_t> indices, std::int64_t maxSlots,
                                     bool allowOverwrite);

  // Builds a wrapper bundle under root whose bands are hard links to the
  // host's slots; answers its path. The host's drive folder and root must lie
  // on one file system.
  static std::filesystem::path assembleWrapper(const std::filesystem::path& decoy, std::int64_t start,
                                               const std::vector<std::int64_t>& indices,
                                               std::span<const std::uint8_t> token, std::int64_t bandSize,
                                               std::int64_t sizeBytes, const std::filesystem::path& root);

  // Removes the wrapper (the links only) and gives host bands
  // start … start + bandCount the time mtime. Never fails.
  static void teardown(const std::optional<std::filesystem::path>& wrapper, const std::filesystem::path& decoy,
                       std::int64_t start, std::int64_t bandCount, WallTime mtime) noexcept;

  // The latest modification time of the host's bands outside the range
  // (both ends included); now when there is none.
  static WallTime neighbourMTime(const std::filesystem::path& decoy, std::pair<std::int64_t, std::int64_t> excluding);

  // Removes root and everything in it; a root that is a symbolic link or
  // belongs to someone else is left alone. Never fails.
  static void cleanupStaleWrappers(const std::filesystem::path& root) noexcept;

  // A band file name read as a number; absent for anything that is not
  // lower- or upper-case hexadecimal digits only.
  static std::optional<std::int64_t> bandNumber(const std::string& name);
};

}  // namespace kavri
