/*
 * Serves byte ranges of an encrypted virtual disk from band files: a request is widened or split
 * to whole cipher units, and the ciphertext is then split at band borders. Reads and whole-unit
 * writes hold gate_ shared, while patchUnit, which reads a unit, changes it and writes it back,
 * holds it alone. A method must therefore let go of its shared lock before it calls patchUnit.
 * Writes and punches mark their band files dirty, which is what sync later works from.
 */
#include "DiskImageCore/bundle/BandStore.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "DiskImageCore/bundle/BandFolder.hpp"
#include "DiskImageCore/helper/WriteTrouble.hpp"
#include "DiskImageCore/bundle/XtsCipher.hpp"

namespace kavri::diskimage {

namespace {

// The generic category keeps the plain errno in code().value(), which writeCipher and sync read
// back out of the exception.
[[noreturn]] void throwErrno(int error) { throw std::system_error(error, std::generic_category()); }

// Fills out completely or throws: whatever lies past the end of the file comes back as zeros, just
// as a hole does.
void preadFully(int fd, std::uint8_t* out, std::size_t length, std::uint64_t at) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno);
    }
    if (n == 0) break;  // past the end of the band file: a hole
    done += static_cast<std::size_t>(n);
  }
  if (done < length) std::memset(out + done, 0, length - done);
}

// Writes what it can; answers 0, or the errno that stopped it with done
// telling how far it got.
int pwriteFrom(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t at, std::size_t& done) {
  // done is not reset here, so a caller that tries again with the same variable goes on after the
  // bytes already written.
  while (done < length) {
    const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void pwriteFully(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t at) {
  std::size_t done = 0;
  if (const int error = pwriteFrom(fd, data, length, at, done); error != 0) throwErrno(error);
}

}  // namespace

// files_ is built from dirFd_'s descriptor, so dirFd_ must stay declared before it in the class.
BandStore::BandStore(const std::filesystem::path& bandsDir, const BundleInfo& info, std::uint32_t unitSize,
                     bool readOnly, std::size_t maxOpenFiles)
    : dirFd_(openBandsFolder(bandsDir)),
      info_(info),
      unitSize_(unitSize),
      readOnly_(readOnly),
      files_(dirFd_.get(), readOnly, maxOpenFiles) {
  // With both sizes whole multiples of the unit, no unit straddles two band files and widening a
  // request to whole units never passes the end of the disk.
  if (info.bandSize % unitSize != 0 || info.size % unitSize != 0) throwErrno(EINVAL);
  refuseIrregularBands(dirFd_.get(), bandsDir);
}

void BandStore::requireWritable() const {
  if (readOnly_) throwErrno(EROFS);
}

void BandStore::readCipher(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  const auto bandSize = static_cast<std::uint64_t>(info_.bandSize);
  while (length > 0) {
    // With bands of 8388608 bytes, 16 bytes at offset 8388600 become 8 bytes at 8388600 in band 0
    // and 8 bytes at 0 in band 1.
    const std::uint64_t band = offset / bandSize, within = offset % bandSize;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, bandSize - within));
    // Opened without creating: a band that has no file gives an empty handle and reads as zeros,
    // so reading never makes band files.
    if (auto file = files_.open(band, false))
      preadFully(file->fd(), out, n, within);
    else
      std::memset(out, 0, n);
    offset += n;
    out += n;
    length -= n;
  }
}

void BandStore::writeCipher(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  const auto bandSize = static_cast<std::uint64_t>(info_.bandSize);
  while (length > 0) {
    const std::uint64_t band = offset / bandSize, within = offset % bandSize;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, bandSize - within));
    // Both live outside step, so that when it is run again after a wait for space it keeps the
    // open file and resumes at done.
    BandFileCache::Handle file;
    std::size_t done = 0;
    const auto step = [&] {
      // A band file that cannot be opened or created is answered as an errno, the same way as a
      // refused write, so that the wait for space covers both.
      try {
        if (!file) file = files_.open(band, true);
      } catch (const std::system_error& error) {
        return error.code().value();
      }
      const int error = pwriteFrom(file->fd(), data, n, within, done);
      // Marked even when the write then failed, since the bytes that did land must still be
      // covered by the next sync.
      if (done > 0) file->markDirty();
      return error;
    };
    if (spaceWait_ != nullptr) {
      spaceWait_->perform(step);
    } else if (const int error = step(); error != 0) {
      throwErrno(error);
    }
    offset += n;
    data += n;
    length -= n;
  }
}

std::span<const std::uint8_t> BandStore::read(std::uint64_t offset, std::size_t length, XtsCipher& cipher,
                                              std::uint8_t* buffer) {
  if (offset >= size()) return {};
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size() - offset));
  if (length == 0) return {};
  // With 4096-byte units, 100 bytes at offset 5000 give first 4096 and last 8192: one unit is read
  // and the result starts 904 bytes into buffer.
  const std::uint64_t first = offset - offset % unitSize_;
  const std::uint64_t last = (offset + length + unitSize_ - 1) / unitSize_ * unitSize_;
  const auto span = static_cast<std::size_t>(last - first);
  {
    // Only the file access needs the gate; decryption works on the caller's own buffer and runs
    // after it is released.
    std::shared_lock shared(gate_);
    readCipher(first, buffer, span);
  }
  // Units are numbered from the start of the disk, not of the band; reading and writing must agree
  // on this number or the data will not decrypt.
  cipher.decrypt(first / unitSize_, buffer, buffer, span / unitSize_);
  return {buffer + (offset - first), length};
}

// Changes part of one unit; null data means zeros. The buffer must hold a whole unit, and the
// caller must not hold gate_.
void BandStore::patchUnit(std::uint64_t unitOffset, std::size_t within, const std::uint8_t* data, std::size_t length,
                          XtsCipher& cipher, std::uint8_t* buffer) {
  // Held from the read to the write back: another write to this unit in between would be
  // overwritten with the old bytes.
  std::unique_lock alone(gate_);
  const std::uint64_t unit = unitOffset / unitSize_;
  readCipher(unitOffset, buffer, unitSize_);
  cipher.decrypt(unit, buffer, buffer, 1);
  if (data != nullptr)
    std::memcpy(buffer + within, data, length);
  else
    std::memset(buffer + within, 0, length);
  cipher.encrypt(unit, buffer, buffer, 1);
  writeCipher(unitOffset, buffer, unitSize_);
}

std::size_t BandStore::write(std::uint64_t offset, const std::uint8_t* data, std::size_t length, XtsCipher& cipher,
                             std::uint8_t* scratch) {
  requireWritable();
  if (length == 0) return 0;
  if (offset >= size()) throwErrno(ENOSPC);
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size() - offset));
  const std::size_t total = length;
  // With 4096-byte units, 10000 bytes at 5000 split into 3192 bytes patched up to 8192, one whole
  // unit up to 12288, and 2712 bytes patched at its start. A short request inside one unit ends
  // here with length 0.
  if (const auto within = static_cast<std::size_t>(offset % unitSize_); within != 0 || length < unitSize_) {
    const std::size_t n = std::min<std::size_t>(length, unitSize_ - within);
    patchUnit(offset - within, within, data, n, cipher, scratch);
    offset += n;
    data += n;
    length -= n;
  }
  if (const std::size_t whole = length / unitSize_ * unitSize_; whole > 0) {
    // Encrypted into scratch because data belongs to the caller and is const; no lock is needed
    // until the files are touched.
    cipher.encrypt(offset / unitSize_, data, scratch, whole / unitSize_);
    {
      std::shared_lock shared(gate_);
      writeCipher(offset, scratch, whole);
    }
    offset += whole;
    data += whole;
    length -= whole;
  }
  // What is left is shorter than a unit and starts on a unit border, hence within is 0.
  if (length > 0) patchUnit(offset, 0, data, length, cipher, scratch);
  return total;
}

// Keeps the file's length and expects the caller to hold gate_ shared. The file is marked dirty at
// the end so that sync covers the hole too.
void BandStore::punch(const BandFileCache::Handle& file, std::uint64_t within, std::uint64_t length) {
  if (::fallocate(file->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(within),
                  static_cast<off_t>(length)) != 0) {
    if (errno != EOPNOTSUPP) throwErrno(errno);
    // A host file system without holes: zero ciphertext reads as zeros too.
    static const std::uint8_t zeros[65536] = {};
    for (std::uint64_t done = 0; done < length;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, length - done));
      pwriteFully(file->fd(), zeros, n, within + done);
      done += n;
    }
  }
  file->markDirty();
}

void BandStore::zero(std::uint64_t offset, std::uint64_t length, XtsCipher& cipher, std::uint8_t* scratch) {
  requireWritable();
  if (offset >= size()) return;
  length = std::min<std::uint64_t>(length, size() - offset);
  const auto bandSize = static_cast<std::uint64_t>(info_.bandSize);
  while (length > 0) {
    const std::uint64_t band = offset / bandSize, bandStart = band * bandSize;
    // The last band may be short: on a 20 MiB disk with 8 MiB bands, band 2 ends at 20 MiB, and a
    // range reaching that far still counts as covering it whole.
    const std::uint64_t bandEnd = std::min(bandStart + bandSize, size());
    const std::uint64_t end = std::min(offset + length, bandEnd);
    const std::uint64_t advance = end - offset;
    if (offset == bandStart && end == bandEnd) {
      std::shared_lock shared(gate_);
      if (!files_.removeIfUnshared(band))
        if (auto file = files_.open(band, false)) punch(file, 0, bandSize);
    } else if (auto file = files_.open(band, false)) {
      // Whole units become holes; the partial ones at the edges are
      // rewritten with zeros so that the range reads as zeros exactly.
      const std::uint64_t firstWhole = (offset + unitSize_ - 1) / unitSize_ * unitSize_;
      const std::uint64_t lastWhole = end / unitSize_ * unitSize_;
      // No whole unit inside, yet the range may still touch two: 5000 to 9000 is patched as 5000
      // to 8192 and 8192 to 9000.
      if (firstWhole >= lastWhole) {
        for (std::uint64_t at = offset; at < end;) {
          const std::uint64_t unitStart = at - at % unitSize_;
          const std::uint64_t n = std::min(end, unitStart + unitSize_) - at;
          patchUnit(unitStart, static_cast<std::size_t>(at - unitStart), nullptr, static_cast<std::size_t>(n), cipher, scratch);
          at += n;
        }
      } else {
        if (offset < firstWhole)
          patchUnit(firstWhole - unitSize_, static_cast<std::size_t>(offset - (firstWhole - unitSize_)), nullptr,
                    static_cast<std::size_t>(firstWhole - offset), cipher, scratch);
        {
          std::shared_lock shared(gate_);
          punch(file, firstWhole - bandStart, lastWhole - firstWhole);
        }
        if (lastWhole < end) patchUnit(lastWhole, 0, nullptr, static_cast<std::size_t>(end - lastWhole), cipher, scratch);
      }
    }
    offset = end;
    length -= advance;
  }
}

void BandStore::sync() {
  try {
    // A failure is noted with the space wait, if there is one, and still thrown on, so the caller
    // never takes a failed sync for a durable one.
    files_.syncDirty();
  } catch (const std::system_error& error) {
    // What the sync could not write is dropped by the kernel: it is lost.
    if (spaceWait_ != nullptr) spaceWait_->failed(error.code().value());
    throw;
  }
}

}  // namespace kavri::diskimage
