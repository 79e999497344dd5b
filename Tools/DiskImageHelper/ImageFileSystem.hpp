// The helper's file system: one folder holding one file, "image", whose bytes
// are the decrypted virtual disk of the bundle. It is served with direct I/O
// and no kernel caching, so every read and write of the loop device above it
// reaches the band files, and every fsync reaches the disk.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <cstdint>
#include <ctime>

#include "DiskImageCore/BandStore.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::diskimage {

// The largest read or write the kernel may send in one request.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;

class ImageFileSystem {
 public:
  ImageFileSystem(BandStore& store, SecureBytes key, std::uint32_t unitSize);

  static const fuse_lowlevel_ops& operations();
  BandStore& store() { return store_; }
  const SecureBytes& key() const { return key_; }
  std::uint32_t unitSize() const { return unitSize_; }
  struct stat fileAttributes() const;
  struct stat folderAttributes() const;

 private:
  BandStore& store_;
  SecureBytes key_;
  std::uint32_t unitSize_;
  timespec started_{};
};

}  // namespace kavri::diskimage
