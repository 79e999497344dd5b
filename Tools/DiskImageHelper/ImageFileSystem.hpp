// The helper's file system: one folder holding the file "image", whose bytes
// are the decrypted virtual disk of the bundle, and, while the disk's table
// holds a container, the file "container" of only its byte range, written
// only while the image file is open nowhere (a repair of the file system).
// Both are served with direct I/O and no kernel caching, so every read and
// write of the loop device above them reaches the band files, and every
// fsync reaches the disk.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "DiskImageCore/bundle/BandStore.hpp"
#include "DiskImageCore/bundle/ContainerTable.hpp"
#include "DiskImageCore/bundle/XtsCipher.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "ImageOpeners.hpp"
#include "WorkerBuffers.hpp"

namespace kavri::diskimage {

// The largest read or write the kernel may send in one request.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;

class ImageFileSystem {
 public:
  // workers: how many threads serve at once, each with a buffer and cipher
  // contexts of its own. The contexts (the expanded key) are made here, on
  // the calling thread's heap, so that locking that heap locks them.
  ImageFileSystem(BandStore& store, SecureBytes key, std::uint32_t unitSize, std::size_t workers);

  static const fuse_lowlevel_ops& operations();
  BandStore& store() { return store_; }
  const SecureBytes& key() const { return key_; }
  WorkerBuffers& buffers() { return buffers_; }
  // Contexts of the key for one worker: made at construction while there
  // are, else made now; the file system owns them all, so a seal wipes
  // them all. Only while serving (serve()).
  XtsCipher* takeCipher();

  // Held by every request that uses the key, for as long as it does; empty
  // once the file system is sealed, when the request fails with EIO.
  std::optional<std::shared_lock<std::shared_mutex>> serve();
  // Serves nothing more, ever, and wipes the key and every context of it:
  // once a request in flight is done, nothing of the drive that was not
  // read before can be read (HelperProtocol.hpp, kSealSignal).
  void seal() noexcept;
  std::uint32_t unitSize() const { return unitSize_; }
  struct stat fileAttributes() const;
  struct stat containerAttributes(const ContainerRange& range) const;
  struct stat folderAttributes() const;
  // The container's range as last read from the disk's table; the table
  // is written after the helper starts for a new image, and rewritten by a
  // resize, so it is read again whenever the container file is looked up.
  std::optional<ContainerRange> container() const;
  void setContainer(std::optional<ContainerRange> range);

  // Who has the files open; shared with whoever waits for them to close.
  const std::shared_ptr<ImageOpeners>& openers() const { return openers_; }

 private:
  BandStore& store_;
  SecureBytes key_;
  std::uint32_t unitSize_;
  WorkerBuffers buffers_;
  std::vector<std::unique_ptr<XtsCipher>> ciphers_;
  std::atomic<std::size_t> ciphersTaken_{0};
  std::mutex extraCiphersLock_;
  std::vector<std::unique_ptr<XtsCipher>> extraCiphers_;
  std::shared_mutex serving_;
  // Set before the seal waits for the requests in flight, so that a steady
  // stream of new ones cannot keep it waiting.
  std::atomic<bool> sealing_{false};
  bool sealed_ = false;
  timespec started_{};
  mutable std::mutex containerLock_;
  std::optional<ContainerRange> container_;
  std::shared_ptr<ImageOpeners> openers_ = std::make_shared<ImageOpeners>();
};

}  // namespace kavri::diskimage
