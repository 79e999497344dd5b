#include "FenwardenCore/LockedMemory.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "FenwardenCore/Fatal.hpp"

namespace kavri {

namespace {

// OpenSSL's own clean-up at process exit frees its global state while a
// worker thread may still be finishing a blocking job the exit did not wait
// for: that thread then finds no random source, or frees its thread state a
// second time. The exit frees the memory anyway, so the clean-up is switched
// off before main runs, ahead of any other use of OpenSSL.
[[maybe_unused]] const bool openSSLKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Smallest piece the arena hands out: a 32-byte key takes one, a PIN or a
// nonce shares nothing with a neighbour's cache line.
constexpr std::size_t arenaMinimumPiece = 32;

struct Arena {
  bool usable = false;
  bool locked = false;
};

// Set up on first use: a process that never holds a secret locks nothing.
// When something else in the process set the secure heap up first, we share
// it and trust its locking only as far as OpenSSL reports it.
const Arena& arena() {
  static const Arena a = [] {
    Arena result;
    if (CRYPTO_secure_malloc_initialized() == 1) {
      result.usable = true;
      result.locked = true;
      return result;
    }
    // 1: set up and locked; 2: set up, but a lock or a guard page was refused.
    const int status = CRYPTO_secure_malloc_init(LockedMemory::arenaSize, arenaMinimumPiece);
    result.usable = status != 0;
    result.locked = status == 1;
    return result;
  }();
  return a;
}

// The arena's use is read and taken under one lock, so two threads cannot
// both squeeze into the last of our share.
std::mutex& shareMutex() {
  static std::mutex m;
  return m;
}

// Straight to the kernel: AddressSanitizer's runtime replaces mlock and
// munlock with calls that lock nothing yet report success, and a secret must
// not be reported locked when it is not (OpenSSL locks its arena the same way).
bool lockPages(void* p, std::size_t size) { return ::syscall(SYS_mlock, p, size) == 0; }
void unlockPages(void* p, std::size_t size) { ::syscall(SYS_munlock, p, size); }

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

LockedBlock ownPages(std::size_t size) {
  const std::size_t mapped = (size + pageSize() - 1) / pageSize() * pageSize();
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fatalError("SecureBytes: out of memory");
  ::madvise(p, mapped, MADV_DONTDUMP);
  LockedBlock block;
  block.pointer = static_cast<std::uint8_t*>(p);
  block.size = size;
  block.locked = lockPages(p, mapped);
  block.ownPages = true;
  block.mappedSize = mapped;
  return block;
}

}  // namespace

LockedBlock LockedMemory::allocate(std::size_t size) {
  const Arena& shared = arena();
  if (shared.usable && size <= LockedMemory::secretShare) {
    std::lock_guard<std::mutex> lock(shareMutex());
    if (CRYPTO_secure_used() + size <= LockedMemory::secretShare) {
      if (void* p = OPENSSL_secure_zalloc(size)) {
        LockedBlock block;
        block.pointer = static_cast<std::uint8_t*>(p);
        block.size = size;
        block.locked = shared.locked;
        return block;
      }
    }
  }
  return ownPages(size);
}

void LockedMemory::release(const LockedBlock& block) noexcept {
  if (block.pointer == nullptr) return;
  OPENSSL_cleanse(block.pointer, block.size);
  if (!block.ownPages) {
    OPENSSL_secure_free(block.pointer);
    return;
  }
  if (block.locked) unlockPages(block.pointer, block.mappedSize);
  ::munmap(block.pointer, block.mappedSize);
}

}  // namespace kavri
