/*
 * Serves a FUSE file system whose root holds a disk image file and, when the disk's partition
 * table yields a container range, a second file that is a window onto that range. Callbacks find
 * the ImageFileSystem through the request's user data and move bytes through the band store with
 * their thread's own cipher and buffer. Work that needs the key runs inside answer(), under a
 * shared lock from serve(); seal() takes that lock exclusively before wiping the keys. Lookup and
 * getattr refresh the remembered container range, which reads, writes and listings then use.
 */
#include "ImageFileSystem.hpp"

#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "DiskImageCore/bundle/GptTable.hpp"
#include "DiskImageCore/helper/HelperProtocol.hpp"
#include "DiskImageCore/bundle/XtsCipher.hpp"

namespace kavri::diskimage {

namespace {

constexpr fuse_ino_t kFileInode = 2;
constexpr fuse_ino_t kContainerInode = 3;
constexpr double kForever = 86400.0;  // the image file never changes shape
// Newer kernels ask for zeroes with a mode bit of their own.
constexpr int kWriteZeroesMode = 0x80;

// The cast is unchecked: the session must be created with the ImageFileSystem itself as its user
// data.
ImageFileSystem& fileSystem(fuse_req_t request) { return *static_cast<ImageFileSystem*>(fuse_req_userdata(request)); }

// What each worker thread keeps between requests: its cipher contexts and one
// I/O buffer, taken on its first request so no request allocates. The
// buffer is one of the file system's locked ones while any is left.
struct Worker {
  // Borrowed: the file system owns the cipher, and seal() wipes it in place.
  XtsCipher* cipher = nullptr;
  std::uint8_t* buffer = nullptr;
  // Set only for a buffer this thread allocated itself; one from the file system's pool must not
  // be freed here.
  bool ownBuffer = false;
  ~Worker() {
    if (ownBuffer) std::free(buffer);
  }
};

// Must run under the lock from serve(), since a first call may build a cipher from the key. The
// thread keeps what it took from the first file system it served, so it must not go on to serve
// another.
Worker& worker(fuse_req_t request) {
  thread_local Worker self;
  if (!self.cipher) {
    auto& fs = fileSystem(request);
    self.cipher = fs.takeCipher();
    self.buffer = fs.buffers().take();
    if (self.buffer == nullptr) {
      const std::size_t bytes = fs.store().scratchBytesFor(kMaxRequestBytes);
      // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 5000
      // bytes become 8192.
      self.buffer = static_cast<std::uint8_t*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
      if (self.buffer == nullptr) throw std::bad_alloc();
      self.ownBuffer = true;
    }
  }
  return self;
}

// Runs one request and turns a failure into the errno the kernel expects.
// keyed: the request uses the key, and fails once the file system is sealed.
template <class Body>
void answer(fuse_req_t request, Body&& body, bool keyed = true) {
  try {
    // Lives until the body has returned, reply included, so seal() cannot wipe a cipher in the
    // middle of a request.
    std::optional<std::shared_lock<std::shared_mutex>> serving;
    if (keyed) {
      serving = fileSystem(request).serve();
      if (!serving) throw std::system_error(EIO, std::generic_category());
    }
    body();
  } catch (const std::system_error& error) {
    // An error number of 0 would tell the kernel the request succeeded, so it becomes EIO.
    fuse_reply_err(request, error.code().value() != 0 ? error.code().value() : EIO);
  } catch (const std::bad_alloc&) {
    fuse_reply_err(request, ENOMEM);
  } catch (...) {
    fuse_reply_err(request, EIO);
  }
}

// The container's range from the disk's table, both copies read through the
// store; remembered for the reads of the container file that follow.
std::optional<ContainerRange> readContainer(fuse_req_t request) {
  // Call this only inside a keyed answer(): it decrypts with the thread's cipher and overwrites
  // the thread's buffer.
  auto& self = worker(request);
  auto& fs = fileSystem(request);
  const auto diskBytes = fs.store().size();
  std::optional<ContainerRange> range;
  // A disk too small for both table copies has no container; the check also comes before
  // backupOffset() is asked about such a size.
  if (diskBytes >= gpt::kPrimaryBytes + gpt::kBackupBytes) {
    const auto primaryArea = fs.store().read(0, gpt::kPrimaryBytes, *self.cipher, self.buffer);
    // Copied out because the second read reuses the same buffer and would overwrite the primary
    // table.
    const std::vector<std::uint8_t> primary(primaryArea.begin(), primaryArea.end());
    const auto backup = fs.store().read(gpt::backupOffset(diskBytes), gpt::kBackupBytes, *self.cipher, self.buffer);
    if (const auto table = gpt::read(primary, backup, diskBytes)) range = containerRangeOf(*table);
  }
  // Stored even when empty: once the table yields no container, listings drop the file and reads
  // through handles still open fail with EIO.
  fs.setContainer(range);
  return range;
}

void onInit(void*, fuse_conn_info* connection) {
  // Requests are held to the size the worker buffers were made for.
  connection->max_write = kMaxRequestBytes;
  connection->max_read = kMaxRequestBytes;
  connection->max_readahead = 0;
  // The loop device submits direct I/O asynchronously: let many requests be
  // in flight so that all worker threads have something to do.
  connection->max_background = 64;
  connection->congestion_threshold = 48;
  if (connection->capable & FUSE_CAP_ASYNC_DIO) connection->want |= FUSE_CAP_ASYNC_DIO;
  if (connection->capable & FUSE_CAP_ASYNC_READ) connection->want |= FUSE_CAP_ASYNC_READ;
  // libfuse may switch some of these on by default, so they are cleared explicitly rather than
  // just left unrequested.
  connection->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                                             FUSE_CAP_SPLICE_MOVE | FUSE_CAP_AUTO_INVAL_DATA);
}

// The container's answer depends on the table and needs the key, so it goes through answer(); the
// image's attributes need no key and are still given after sealing.
void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (parent == FUSE_ROOT_ID && std::string_view(name) == helperprotocol::kContainerFileName) {
    answer(request, [&] {
      const auto range = readContainer(request);
      if (!range) {
        fuse_reply_err(request, ENOENT);
        return;
      }
      // No timeouts: every open looks the file up again, with the table as
      // it is then.
      fuse_entry_param entry{};
      entry.ino = kContainerInode;
      entry.attr = fileSystem(request).containerAttributes(*range);
      fuse_reply_entry(request, &entry);
    });
    return;
  }
  if (parent != FUSE_ROOT_ID || std::string_view(name) != helperprotocol::kImageFileName) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = kFileInode;
  entry.attr = fileSystem(request).fileAttributes();
  entry.attr_timeout = kForever;
  entry.entry_timeout = kForever;
  fuse_reply_entry(request, &entry);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  auto& fs = fileSystem(request);
  if (inode == FUSE_ROOT_ID) {
    auto attributes = fs.folderAttributes();
    fuse_reply_attr(request, &attributes, kForever);
  } else if (inode == kFileInode) {
    auto attributes = fs.fileAttributes();
    fuse_reply_attr(request, &attributes, kForever);
  } else if (inode == kContainerInode) {
    // Reads the table again on each request and replies with a zero timeout, so a changed
    // partition shows its new size at once.
    answer(request, [&] {
      const auto range = readContainer(request);
      if (!range) {
        fuse_reply_err(request, ENOENT);
        return;
      }
      auto attributes = fs.containerAttributes(*range);
      fuse_reply_attr(request, &attributes, 0);
    });
  } else {
    fuse_reply_err(request, ENOENT);
  }
}

// Changes to owner, mode or times are accepted but ignored, and the reply carries the unchanged
// attributes. Setting the image to its present size succeeds; a different size gives EPERM. For
// the container, a size change is refused even when the size is the same.
void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* wanted, int toSet, fuse_file_info* info) {
  if (inode == kContainerInode && (toSet & FUSE_SET_ATTR_SIZE)) {
    fuse_reply_err(request, EROFS);
    return;
  }
  // The disk has one size; owners, modes and times are not kept.
  if (inode == kFileInode && (toSet & FUSE_SET_ATTR_SIZE) &&
      static_cast<std::uint64_t>(wanted->st_size) != fileSystem(request).store().size()) {
    fuse_reply_err(request, EPERM);
    return;
  }
  onGetattr(request, inode, info);
}

void onOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  if (inode != kFileInode && inode != kContainerInode) {
    fuse_reply_err(request, inode == FUSE_ROOT_ID ? EISDIR : ENOENT);
    return;
  }
  auto& fs = fileSystem(request);
  const bool writing = (info->flags & O_ACCMODE) != O_RDONLY;
  if (fs.store().readOnly() && writing) {
    fuse_reply_err(request, EROFS);
    return;
  }
  // The container file is written only while nothing has the image file
  // open (no loop device over it: a repair of the file system), and the
  // image file is not opened meanwhile; else one would bypass the other.
  const auto opener = inode == kFileInode ? ImageOpeners::Opener::image
                      : writing           ? ImageOpeners::Opener::containerWriter
                                          : ImageOpeners::Opener::containerReader;
  const auto handle = fs.openers()->admit(opener);
  if (!handle) {
    // Read-only for as long as the loop device is over the image.
    fuse_reply_err(request, opener == ImageOpeners::Opener::containerWriter ? EROFS : EBUSY);
    return;
  }
  // The handle stands for the admission just granted, and its kind is read back from it later.
  // onRelease() gives it back.
  info->fh = *handle;
  // Bypasses the page cache, so a read through one file does not return cached bytes that were
  // since changed through the other.
  info->direct_io = 1;
  info->keep_cache = 0;
  fuse_reply_open(request, info);
}

// A request the kernel made for itself on a handle of the image: a loop
// device's, when we serve as the desktop user.
void noteLoop(fuse_req_t request, fuse_ino_t inode, const fuse_file_info* info) {
  if (inode != kFileInode || info == nullptr) return;
  // Worked out once, so the effective user must not change while serving. When root serves, uid 0
  // does not set the kernel's requests apart, and nothing is noted.
  static const bool served = ::geteuid() != 0;
  if (served && fuse_req_ctx(request)->uid == 0) fileSystem(request).openers()->noteLoopReader(info->fh);
}

void onRead(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
  noteLoop(request, inode, info);
  answer(request, [&] {
    auto& self = worker(request);
    auto& fs = fileSystem(request);
    auto at = static_cast<std::uint64_t>(offset);
    std::size_t length = std::min(size, kMaxRequestBytes);
    if (inode == kContainerInode) {
      const auto range = fs.container();
      if (!range) throw std::system_error(EIO, std::generic_category());
      // Reading at or past the end gives an empty reply, which means end of file. It also keeps
      // the subtraction below from wrapping around.
      if (at >= range->size) {
        fuse_reply_buf(request, nullptr, 0);
        return;
      }
      // With a container of 10240 bytes at disk offset 1048576, a read of 4096 at 8192 is cut to
      // 2048 bytes and starts at disk offset 1056768.
      length = static_cast<std::size_t>(std::min<std::uint64_t>(length, range->size - at));
      at += range->offset;
    }
    const auto data = fs.store().read(at, length, *self.cipher, self.buffer);
    fuse_reply_buf(request, reinterpret_cast<const char*>(data.data()), data.size());
  });
}

void onWrite(fuse_req_t request, fuse_ino_t inode, const char* data, size_t size, off_t offset, fuse_file_info* info) {
  noteLoop(request, inode, info);
  // Only a handle admitted as containerWriter may write to anything but the image, and this is
  // settled before the key is needed.
  if (inode != kFileInode && ImageOpeners::kindOf(info->fh) != ImageOpeners::Opener::containerWriter) {
    fuse_reply_err(request, EROFS);
    return;
  }
  answer(request, [&] {
    auto& self = worker(request);
    auto& store = fileSystem(request).store();
    if (inode == kContainerInode) {
      const auto range = fileSystem(request).container();
      // A write that crosses the container's end is refused whole, not shortened, so it cannot
      // touch what lies behind it on the disk: 4096 bytes at 8192 in a container of 10240 give
      // EFBIG.
      if (!range || static_cast<std::uint64_t>(offset) + size > range->size) {
        fuse_reply_err(request, range ? EFBIG : EIO);
        return;
      }
      offset += static_cast<off_t>(range->offset);
    }
    std::size_t done = 0;
    // The kernel never sends more than max_write; a larger write is split
    // only to keep to the buffer's size.
    while (done < size) {
      const std::size_t n = std::min(size - done, kMaxRequestBytes);
      const auto written = store.write(static_cast<std::uint64_t>(offset) + done,
                                       reinterpret_cast<const std::uint8_t*>(data) + done, n, *self.cipher, self.buffer);
      done += written;
      // A short write ends the loop, and the reply counts only the bytes stored so far.
      if (written < n) break;
    }
    fuse_reply_write(request, done);
  });
}

// Passes keyed as false, so it takes no serving lock and still works after seal().
void onSync(fuse_req_t request) {
  // Band files hold ciphertext: flushing them needs no key.
  answer(
      request,
      [&] {
        fileSystem(request).store().sync();
        fuse_reply_err(request, 0);
      },
      false);
}

// The kernel sends a flush for each close of a descriptor, so one open may bring several. Nothing
// is synced where the handle or the store could not have written; the handle itself stays valid
// until onRelease().
void onFlush(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  if (ImageOpeners::kindOf(info->fh) == ImageOpeners::Opener::containerReader ||
      fileSystem(request).store().readOnly()) {
    fuse_reply_err(request, 0);
    return;
  }
  onSync(request);
}

void onFsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info*) { onSync(request); }

// Comes once per successful open, after the last descriptor for it is gone, which balances the
// admit() in onOpen().
void onRelease(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  fileSystem(request).openers()->release(info->fh);
  fuse_reply_err(request, 0);
}

void onFallocate(fuse_req_t request, fuse_ino_t inode, int mode, off_t offset, off_t length, fuse_file_info*) {
  if (inode != kFileInode || offset < 0 || length <= 0) {
    fuse_reply_err(request, EINVAL);
    return;
  }
  auto& store = fileSystem(request).store();
  if (store.readOnly()) {
    fuse_reply_err(request, EROFS);
    return;
  }
  const int zeroing = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | kWriteZeroesMode;
  // One zeroing bit is enough to take this branch, whatever other bits come with it; hole
  // punching, for one, always carries KEEP_SIZE.
  if (mode & zeroing) {
    answer(request, [&] {
      auto& self = worker(request);
      store.zero(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length), *self.cipher, self.buffer);
      fuse_reply_err(request, 0);
    });
  } else if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) {
    fuse_reply_err(request, EOPNOTSUPP);
  } else {
    // Plain allocation: space is taken when written, and the size is fixed.
    const bool grows = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) > store.size();
    // On a disk of 4096 bytes, a request for 8192 from offset 0 gives EFBIG, but succeeds without
    // doing anything when KEEP_SIZE is set.
    fuse_reply_err(request, grows && !(mode & FALLOC_FL_KEEP_SIZE) ? EFBIG : 0);
  }
}

void onStatfs(fuse_req_t request, fuse_ino_t) {
  auto& fs = fileSystem(request);
  struct statvfs status {};
  // f_blocks counts units of f_frsize, so both use the unit size. The free-space fields stay zero,
  // and the file system reports itself as full.
  status.f_bsize = fs.unitSize();
  status.f_frsize = fs.unitSize();
  status.f_blocks = fs.store().size() / fs.unitSize();
  status.f_files = 3;
  status.f_namemax = 255;
  fuse_reply_statfs(request, &status);
}

void onOpendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  if (inode != FUSE_ROOT_ID) {
    fuse_reply_err(request, ENOTDIR);
    return;
  }
  fuse_reply_open(request, info);
}

void onReaddir(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  auto& fs = fileSystem(request);
  char buffer[512];
  std::size_t used = 0;
  struct Entry {
    const char* name;
    struct stat attributes;
  };
  // The names are passed on as C strings, so the protocol's constants must end in a null
  // character.
  std::vector<Entry> entries{{".", fs.folderAttributes()}, {"..", fs.folderAttributes()},
                             {helperprotocol::kImageFileName.data(), fs.fileAttributes()}};
  // Uses the remembered range instead of reading the table, so the container is listed only after
  // a lookup or getattr has found it. Being last, it can appear or vanish between two calls
  // without shifting the other entries' offsets.
  if (const auto range = fs.container())
    entries.push_back({helperprotocol::kContainerFileName.data(), fs.containerAttributes(*range)});
  for (auto i = static_cast<std::size_t>(offset); i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::size_t room = std::min(sizeof buffer, size) - used;
    // The offset stored with an entry is the index of the next one, where a later call resumes.
    // fuse_add_direntry returns the space needed even when the entry does not fit, and then writes
    // nothing.
    const std::size_t needed =
        fuse_add_direntry(request, buffer + used, room, entry.name, &entry.attributes, static_cast<off_t>(i + 1));
    if (needed > room) break;
    used += needed;
  }
  fuse_reply_buf(request, buffer, used);
}

void onReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info*) { fuse_reply_err(request, 0); }

}  // namespace

ImageFileSystem::ImageFileSystem(BandStore& store, SecureBytes key, std::uint32_t unitSize, std::size_t workers)
    : store_(store),
      key_(std::move(key)),
      unitSize_(unitSize),
      buffers_(workers, store.scratchBytesFor(kMaxRequestBytes)) {
  // Built from key_, since the parameter has been moved from. One cipher per expected worker is
  // ready before the first request.
  for (std::size_t i = 0; i < workers; ++i) ciphers_.push_back(std::make_unique<XtsCipher>(key_, unitSize_));
  ::clock_gettime(CLOCK_REALTIME, &started_);
}

struct stat ImageFileSystem::fileAttributes() const {
  struct stat attributes {};
  attributes.st_ino = kFileInode;
  attributes.st_mode = S_IFREG | (store_.readOnly() ? 0400 : 0600);
  attributes.st_nlink = 1;
  attributes.st_uid = ::geteuid();
  attributes.st_gid = ::getegid();
  attributes.st_size = static_cast<off_t>(store_.size());
  attributes.st_blksize = static_cast<blksize_t>(unitSize_);
  // st_blocks is in units of 512 bytes whatever st_blksize says: a disk of 1 MiB reports 2048.
  attributes.st_blocks = static_cast<blkcnt_t>(store_.size() / 512);
  attributes.st_atim = attributes.st_mtim = attributes.st_ctim = started_;
  return attributes;
}

struct stat ImageFileSystem::containerAttributes(const ContainerRange& range) const {
  auto attributes = fileAttributes();
  attributes.st_ino = kContainerInode;
  attributes.st_size = static_cast<off_t>(range.size);
  attributes.st_blocks = static_cast<blkcnt_t>(range.size / 512);
  return attributes;
}

// Returns a copy made under the lock, so a request keeps one consistent range while a lookup on
// another thread replaces it.
std::optional<ContainerRange> ImageFileSystem::container() const {
  std::lock_guard hold(containerLock_);
  return container_;
}

void ImageFileSystem::setContainer(std::optional<ContainerRange> range) {
  std::lock_guard hold(containerLock_);
  container_ = range;
}

struct stat ImageFileSystem::folderAttributes() const {
  struct stat attributes {};
  attributes.st_ino = FUSE_ROOT_ID;
  attributes.st_mode = S_IFDIR | 0700;
  attributes.st_nlink = 2;
  attributes.st_uid = ::geteuid();
  attributes.st_gid = ::getegid();
  attributes.st_atim = attributes.st_mtim = attributes.st_ctim = started_;
  return attributes;
}

const fuse_lowlevel_ops& ImageFileSystem::operations() {
  // Built once, on first use. Operations left null are answered by libfuse itself.
  static const fuse_lowlevel_ops table = [] {
    fuse_lowlevel_ops ops{};
    ops.init = onInit;
    ops.lookup = onLookup;
    ops.getattr = onGetattr;
    ops.setattr = onSetattr;
    ops.open = onOpen;
    ops.read = onRead;
    ops.write = onWrite;
    ops.flush = onFlush;
    ops.fsync = onFsync;
    ops.release = onRelease;
    ops.fallocate = onFallocate;
    ops.statfs = onStatfs;
    ops.opendir = onOpendir;
    ops.readdir = onReaddir;
    ops.releasedir = onReleasedir;
    return ops;
  }();
  return table;
}

// Each call takes a new cipher, and none is handed back. With four workers, indexes 0 to 3 get the
// prepared ones and a fifth thread has an extra built under the lock. Earlier pointers stay valid
// as the vector grows, because it holds unique_ptrs. The caller must hold the lock from serve(),
// or key_ could be wiped meanwhile.
XtsCipher* ImageFileSystem::takeCipher() {
  const auto index = ciphersTaken_.fetch_add(1);
  if (index < ciphers_.size()) return ciphers_[index].get();
  std::lock_guard hold(extraCiphersLock_);
  extraCiphers_.push_back(std::make_unique<XtsCipher>(key_, unitSize_));
  return extraCiphers_.back().get();
}

// The first check turns new requests away as soon as seal() begins, so a steady stream of them
// cannot keep it waiting for the lock. The second catches a request that passed the first but got
// the lock only after sealing was done. The key may be used only while the returned lock is held.
std::optional<std::shared_lock<std::shared_mutex>> ImageFileSystem::serve() {
  if (sealing_.load()) return std::nullopt;
  std::shared_lock hold(serving_);
  if (sealed_) return std::nullopt;
  return hold;
}

// Waits for the keyed requests in progress, so it must not be called from within one: that thread
// would wait for its own shared lock. Calling it again is harmless.
void ImageFileSystem::seal() noexcept {
  sealing_.store(true);
  const std::unique_lock hold(serving_);
  if (sealed_) return;
  sealed_ = true;
  // Wiped but not destroyed, because worker threads still hold pointers to these ciphers.
  for (const auto& cipher : ciphers_) cipher->wipe();
  {
    const std::lock_guard extra(extraCiphersLock_);
    for (const auto& cipher : extraCiphers_) cipher->wipe();
  }
  key_.zeroize();
}

}  // namespace kavri::diskimage
