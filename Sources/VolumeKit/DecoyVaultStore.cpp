/*
 * Keeps a second drive's band files inside a host sparse bundle and lends them out through
 * short-lived wrapper bundles made of hard links. One rule ties the functions together: entry k of
 * the band list names the wrapper band whose data lies in host band start + 1 + k, so the list's
 * order matters as much as its values, and the caller has to keep it between calls. absorbBands
 * produces the first list, assembleWrapper turns it into links, and reabsorbNewBands extends it.
 * That last step has to come before teardown, which deletes the wrapper together with any band not
 * yet moved out.
 */
#include "VolumeKit/DecoyVaultStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "FenwardenCore/AtomicFile.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "SystemKit/PropertyList.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "VolumeKit/FileOps.hpp"
#include "VolumeKit/FolderSafety.hpp"

namespace kavri {

namespace fs = std::filesystem;
namespace key = ToolContract::key;

namespace {

// The mode the disk tool gives band files, so the control band looks like
// its neighbours.
constexpr mode_t kBandMode = 0600;

// Every name in bundle/bands; a folder that cannot be listed lists nothing.
std::vector<std::string> bandFolderNames(const fs::path& bundle) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error part-way ends the loop as well, so the caller gets the names gathered up to that
  // point.
  for (fs::directory_iterator it(bundle / "bands", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// Looks at the name itself without following a link, so a dangling symbolic link still counts as
// something in the way.
bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Reads up to `limit` bytes from fd; read errors are passed on.
std::vector<std::uint8_t> readUpTo(int fd, std::int64_t limit, const fs::path& path) {
  // A negative limit is clamped to 0, because converted to size_t it would ask for an enormous
  // buffer.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so it repeats until the buffer is full or the
  // file ends.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("read", path, std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Trimmed to what was read, since both callers judge a short file by the size of the result.
  bytes.resize(got);
  return bytes;
}

timespec toTimespec(WallTime time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
  // utimensat rejects. For -1.5 s the split gives -1 s and -500,000,000 ns; the correction makes
  // it -2 s and +500,000,000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

WallTime fromTimespec(const timespec& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                  std::chrono::nanoseconds(ts.tv_nsec)));
}

// Hard links work only within one file system: a drive folder elsewhere
// than the wrapper root cannot carry a decoy, and says so.
void requireSameFileSystem(const fs::path& hostBands, const fs::path& root) {
  struct stat host {}, wrappers {};
  if (::stat(hostBands.c_str(), &host) != 0)
    throw fs::filesystem_error("cannot read the drive's bands", hostBands, std::error_code(errno, std::generic_category()));
  if (::stat(root.c_str(), &wrappers) != 0)
    throw fs::filesystem_error("cannot read the wrapper folder", root, std::error_code(errno, std::generic_category()));
  if (host.st_dev != wrappers.st_dev) {
    throw fs::filesystem_error(
        "the decoy drive cannot be opened: its drive folder is on another file system than the wrapper folder",
        hostBands, root, std::make_error_code(std::errc::cross_device_link));
  }
}

}  // namespace

std::int64_t SparsebundleLayout::totalBands() const {
  if (bandSize <= 0) return 0;
  // Rounds up without adding to totalBytes first, which could overflow. With 8,388,608-byte bands,
  // 20,000,000 bytes fill two bands and leave a remainder, so the answer is 3.
  return totalBytes / bandSize + (totalBytes % bandSize != 0 ? 1 : 0);
}

fs::path DecoyVaultStore::wrapperRoot() { return SharedPaths::temporaryFolder() / ".qm-mnt"; }

std::optional<std::int64_t> DecoyVaultStore::bandNumber(const std::string& name) {
  // Fifteen hexadecimal digits are 60 bits, so the value below cannot overflow the signed 64-bit
  // result.
  if (name.empty() || name.size() > 15) return std::nullopt;
  std::int64_t value = 0;
  for (char c : name) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

std::string DecoyVaultStore::bandName(std::int64_t band) {
  static constexpr char digits[] = "0123456789abcdef";
  if (band <= 0) return "0";
  std::string name;
  // Takes the lowest four bits each round and puts the digit in front: 26 gives "a", then "1",
  // hence "1a". Zero would leave the name empty, which is why it is answered above.
  for (auto v = static_cast<std::uint64_t>(band); v != 0; v >>= 4) name.insert(name.begin(), digits[v & 15]);
  return name;
}

fs::path DecoyVaultStore::bandPath(const fs::path& bundle, std::int64_t band) {
  return bundle / "bands" / bandName(band);
}

// Band start covers the image's bytes from start * bandSize on, so a container ending at this
// position stays clear of the control band and every slot after it.
std::int64_t DecoyVaultStore::partitionLimitEnd(std::int64_t start, std::int64_t bandSize) { return start * bandSize; }

SparsebundleLayout DecoyVaultStore::readLayout(const fs::path& bundle) {
  std::ifstream in(bundle / "Info.plist", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A read that broke off is not parsed, so a partial file is never taken for the whole one.
  const auto doc = in.bad() ? std::nullopt : Plist::parse(bytes);
  if (!doc || !doc->root().isDict()) throw FenwardenError::headerCorrupt(false);
  const auto bandSize = doc->root()[key::bandSize].integer();
  const auto size = doc->root()[key::bundleSize].integer();
  if (!bandSize || !size) throw FenwardenError::headerCorrupt(false);
  return SparsebundleLayout{*bandSize, *size};
}

// The control block has to be exactly controlBlockLength bytes, which is not checked here:
// readEncryptedToken looks for the token at that fixed offset.
void DecoyVaultStore::writeControlBand(const fs::path& decoy, std::int64_t start, std::int64_t bandSize,
                                       std::span<const std::uint8_t> controlBlock,
                                       std::span<const std::uint8_t> encryptedToken) {
  fs::create_directories(decoy / "bands");
  std::vector<std::uint8_t> band(controlBlock.begin(), controlBlock.end());
  band.insert(band.end(), encryptedToken.begin(), encryptedToken.end());
  // The random tail brings the file to full band length and leaves no visible end to the token. A
  // 16,384-byte block and a 262,172-byte token in a 1 MiB band are followed by 770,020 random
  // bytes.
  if (static_cast<std::int64_t>(band.size()) < bandSize) {
    const std::size_t filled = band.size();
    band.resize(static_cast<std::size_t>(bandSize));
    Randomness::fill(std::span<std::uint8_t>(band).subspan(filled));
  }
  AtomicFile::write(bandPath(decoy, start), band, kBandMode);
}

std::vector<std::uint8_t> DecoyVaultStore::readControlBlock(const fs::path& decoy, std::int64_t start) {
  const fs::path path = bandPath(decoy, start);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw FenwardenError::unwrapFailed();
  auto block = readUpTo(fd.get(), controlBlockLength, path);
  // Only an empty file is turned down; a block shorter than controlBlockLength is returned as it
  // is, so its length is for the caller to check.
  if (block.empty()) throw FenwardenError::unwrapFailed();
  return block;
}

std::vector<std::uint8_t> DecoyVaultStore::readEncryptedToken(const fs::path& decoy, std::int64_t start,
                                                              std::int64_t length) {
  const fs::path path = bandPath(decoy, start);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw FenwardenError::unwrapFailed();
  if (::lseek(fd.get(), controlBlockLength, SEEK_SET) < 0)
    throw fs::filesystem_error("seek", path, std::error_code(errno, std::generic_category()));
  auto token = readUpTo(fd.get(), length, path);
  // Seeking past the end of a file succeeds, so a control band that is too short shows up only
  // here, as missing bytes.
  if (static_cast<std::int64_t>(token.size()) != length) throw FenwardenError::unwrapFailed();
  return token;
}

DecoyVaultStore::RegionState DecoyVaultStore::regionState(const fs::path& decoy, std::int64_t start,
                                                          std::int64_t reserved) {
  const auto names = bandFolderNames(decoy);
  // Tested before the slots, because a decoy's own bands lie in the same range and would otherwise
  // be taken for the vault's. The file's presence decides; its content is not read.
  if (pathExists(bandPath(decoy, start))) return RegionState::hasDecoy;
  for (const auto& name : names) {
    const auto band = bandNumber(name);
    // With start 100 and reserved 10 this matches bands 101 to 110; band 100 was settled above.
    if (band && *band > start && *band <= start + reserved) return RegionState::occupiedByVault;
  }
  return RegionState::empty;
}

std::vector<std::int64_t> DecoyVaultStore::absorbBands(const fs::path& from, const fs::path& into, std::int64_t start,
                                                       std::int64_t maxSlots) {
  std::vector<std::int64_t> bands;
  // Unlike bandFolderNames this throws when the folder cannot be listed, so a band is not silently
  // left out of the list.
  for (const auto& entry : fs::directory_iterator(from / "bands")) {
    if (const auto band = bandNumber(entry.path().filename().string())) bands.push_back(*band);
  }
  std::sort(bands.begin(), bands.end());
  // Decided before anything moves, so a refused image leaves both bundles as they were.
  if (bands.empty() || static_cast<std::int64_t>(bands.size()) > maxSlots) throw FenwardenError::unwrapFailed();
  fs::create_directories(into / "bands");
  for (std::size_t k = 0; k < bands.size(); ++k) {
    // For bands 0, 1 and 5 with start 100, band 5 is at position 2 and goes to host band 103.
    const fs::path slot = bandPath(into, start + 1 + static_cast<std::int64_t>(k));
    std::error_code ignored;
    fs::remove(slot, ignored);
    FileOps::moveFile(bandPath(from, bands[k]), slot);
  }
  return bands;
}

DecoyVaultStore::Reabsorbed DecoyVaultStore::reabsorbNewBands(const fs::path& wrapper, const fs::path& into,
                                                             std::int64_t start, std::vector<std::int64_t> indices,
                                                             std::int64_t maxSlots, bool allowOverwrite) {
  auto names = bandFolderNames(wrapper);
  // Sorted by value, since as text "10" would come before "9". Names that are not band numbers
  // sort as 0 and are skipped in the loop.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return bandNumber(a).value_or(0) < bandNumber(b).value_or(0);
  });
  for (const auto& name : names) {
    const auto band = bandNumber(name);
    if (!band || std::find(indices.begin(), indices.end(), *band) != indices.end()) continue;
    const fs::path source = wrapper / "bands" / name;
    struct stat st {};
    // A link to a host slot, not a band the decoy created.
    if (::lstat(source.c_str(), &st) == 0 && st.st_nlink != 1) continue;

    // Bands already moved stay in the returned list; this one and those after it remain in the
    // wrapper.
    if (static_cast<std::int64_t>(indices.size()) >= maxSlots) return {std::move(indices), true};
    const fs::path target = bandPath(into, start + 1 + static_cast<std::int64_t>(indices.size()));
    // A file already in the next slot is not on the band list and may belong to the host, so
    // without permission to overwrite it counts as running out of room.
    if (pathExists(target) && !allowOverwrite) return {std::move(indices), true};
    // The caller has to learn which bands already moved, or those would lie
    // in slots no band list names.
    try {
      fs::remove(target);
      FileOps::moveFile(source, target);
    } catch (const fs::filesystem_error&) {
      return {std::move(indices), false, true};
    }
    // Added only after the move succeeded, so the list's length keeps pointing at the next slot to
    // fill.
    indices.push_back(*band);
  }
  return {std::move(indices), false};
}

fs::path DecoyVaultStore::assembleWrapper(const fs::path& decoy, std::int64_t start,
                                          const std::vector<std::int64_t>& indices,
                                          std::span<const std::uint8_t> token, std::int64_t bandSize,
                                          std::int64_t sizeBytes, const fs::path& root) {
  if (root.parent_path() == SharedPaths::temporaryFolder()) FolderSafety::ensureFolder(root.parent_path(), 0700);
  FolderSafety::ensureFolder(root, 0700);
  // Checked before the wrapper folder is created, so a refusal leaves no half-built bundle behind.
  requireSameFileSystem(decoy / "bands", root);

  const fs::path wrapper = root / (Randomness::uuid(true) + ".sparsebundle");
  fs::create_directories(wrapper / "bands");
  const std::string plist = Plist::dict()
                                .set(key::infoVersion, ToolContract::bundle::infoVersion)
                                .set(key::bandSize, bandSize)
                                .set(key::backingStoreVersion, ToolContract::bundle::backingStoreVersion)
                                .set(key::bundleType, ToolContract::bundle::type)
                                .set(key::bundleSize, sizeBytes)
                                .toXml();
  AtomicFile::write(wrapper / "Info.plist",
                    std::span(reinterpret_cast<const std::uint8_t*>(plist.data()), plist.size()), 0644);
  AtomicFile::write(wrapper / "token", token, 0600);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const fs::path slot = bandPath(decoy, start + 1 + static_cast<std::int64_t>(k));
    // A slot without a file is a band that was never written; the sparse bundle format reads a
    // missing band as zeros, so no link is needed.
    if (!pathExists(slot)) continue;
    // The reverse of absorbBands: with start 100 and indices 0, 1, 5, host band 103 (file "67")
    // appears as "5". The second link also raises the file's link count, by which reabsorbNewBands
    // tells it from a new band.
    fs::create_hard_link(slot, wrapper / "bands" / bandName(indices[k]));
  }
  return wrapper;
}

void DecoyVaultStore::teardown(const std::optional<fs::path>& wrapper, const fs::path& decoy, std::int64_t start,
                               std::int64_t bandCount, WallTime mtime) noexcept {
  if (wrapper) {
    std::error_code ignored;
    // Linked bands survive through their host names; a band that exists only in the wrapper is
    // gone after this.
    fs::remove_all(*wrapper, ignored);
  }
  // UTIME_OMIT leaves the access time untouched, so only the modification time is set.
  const timespec times[2] = {timespec{0, UTIME_OMIT}, toTimespec(mtime)};
  // Starts at 0 to include the control band: start 100 and bandCount 3 cover bands 100 to 103.
  for (std::int64_t i = 0; i <= bandCount; ++i) {
    // Building the path can throw, which would end the program in a noexcept function; caught
    // here, one failure does not keep the remaining bands from getting their time.
    try {
      ::utimensat(AT_FDCWD, bandPath(decoy, start + i).c_str(), times, AT_SYMLINK_NOFOLLOW);
    } catch (...) {
    }
  }
}

WallTime DecoyVaultStore::neighbourMTime(const fs::path& decoy, std::pair<std::int64_t, std::int64_t> excluding) {
  std::optional<WallTime> latest;
  for (const auto& name : bandFolderNames(decoy)) {
    const auto band = bandNumber(name);
    // The caller's range should cover the control band and all slots, or their own recent writes
    // would be taken for a neighbour's time.
    if (!band || (*band >= excluding.first && *band <= excluding.second)) continue;
    struct stat st {};
    if (::lstat((decoy / "bands" / name).c_str(), &st) != 0) continue;
    const WallTime modified = fromTimespec(st.st_mtim);
    if (!latest || modified > *latest) latest = modified;
  }
  return latest.value_or(std::chrono::system_clock::now());
}

void DecoyVaultStore::cleanupStaleWrappers(const fs::path& root) noexcept {
  try {
    if (const auto why = FolderSafety::refusal(root)) {
      // A root that does not exist is the ordinary case and is not logged.
      if (*why != "does not exist") Log::system("placeholder", "wrapper folder left alone: it " + *why);
      return;
    }
    std::error_code ignored;
    // Does not look whether a wrapper is still attached, so it belongs at a point where none is in
    // use and new bands have been moved out.
    fs::remove_all(root, ignored);
  } catch (...) {
  }
}

}  // namespace kavri
