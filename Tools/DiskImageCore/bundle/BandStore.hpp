// The decrypted virtual disk of one bundle, read and written at byte offsets.
// Band n holds bytes n*bandSize .. (n+1)*bandSize-1 as ciphertext; a band or
// unit that was never written reads as zeros. Requests may be of any
// alignment; partial units are read, changed and written back while no other
// request runs (UnitGate), so that no write, whole or partial, undoes another.
//
// Errors are thrown as std::system_error carrying an errno value, which the
// file-system layer hands back to the kernel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "DiskImageCore/bundle/BandFileCache.hpp"
#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/bundle/UnitGate.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

class SpaceWait;
class XtsCipher;

class BandStore {
 public:
  // Throws invalidImage when the bands folder or a band in it is not what
  // it must be (BandFolder.hpp).
  BandStore(const std::filesystem::path& bandsDir, const BundleInfo& info, std::uint32_t unitSize, bool readOnly,
            std::size_t maxOpenFiles);

  std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(info_.size); }
  bool readOnly() const noexcept { return readOnly_; }
  // Bytes of scratch space a request of this length needs.
  std::size_t scratchBytesFor(std::size_t length) const noexcept { return length + 2 * std::size_t{unitSize_}; }

  // Reads into buffer (scratchBytesFor(length) bytes) and returns the
  // requested bytes inside it, clipped to the disk: no copy for any alignment.
  std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t length, XtsCipher& cipher,
                                     std::uint8_t* buffer);
  // Clips the request to the disk and returns the bytes written; a write
  // that starts at or past the end fails with ENOSPC.
  std::size_t write(std::uint64_t offset, const std::uint8_t* data, std::size_t length, XtsCipher& cipher,
                    std::uint8_t* scratch);
  // Makes the range read as zeros and frees its space: bands wholly inside
  // it are deleted when no other name links to them, else punched in place.
  void zero(std::uint64_t offset, std::uint64_t length, XtsCipher& cipher, std::uint8_t* scratch);
  // Every write done before the call is durable when it returns.
  void sync();
  // Refused writes wait for space through it, and refusals are recorded
  // there; without one they fail at once. Set before the first request.
  void setSpaceWait(SpaceWait* wait) noexcept { spaceWait_ = wait; }

 private:
  void readCipher(std::uint64_t offset, std::uint8_t* out, std::size_t length);
  void writeCipher(std::uint64_t offset, const std::uint8_t* data, std::size_t length);
  void patchUnit(std::uint64_t unitOffset, std::size_t within, const std::uint8_t* data, std::size_t length,
                 XtsCipher& cipher, std::uint8_t* buffer);
  void punch(const BandFileCache::Handle& file, std::uint64_t within, std::uint64_t length);
  void requireWritable() const;

  UniqueFd dirFd_;
  BundleInfo info_;
  std::uint32_t unitSize_;
  bool readOnly_;
  BandFileCache files_;
  UnitGate gate_;
  SpaceWait* spaceWait_ = nullptr;
};

}  // namespace kavri::diskimage
