/*
 * Keeps secret bytes in one shared Storage that owns a block from LockedMemory. Copying a
 * SecureBytes copies only the shared pointer, so a write or wipe through one holder is seen by the
 * others. When the last holder goes, Storage wipes the bytes, calls the test hook and releases the
 * block, in that order. The hook is process-wide and guarded by its own mutex.
 */
#include "FenwardenCore/SecureBytes.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "FenwardenCore/Fatal.hpp"
#include "FenwardenCore/LockedMemory.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri {

namespace {
std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
SecureBytes::ReleaseHook& releaseHook() {
  static SecureBytes::ReleaseHook hook;
  return hook;
}
}  // namespace

void secureWipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

struct SecureBytes::Storage {
  LockedBlock block;
  std::uint8_t* pointer = nullptr;
  std::ptrdiff_t count = 0;
  bool locked = false;

  explicit Storage(std::ptrdiff_t n) : count(n) {
    if (n <= 0) fatalError("SecureBytes: length must be positive");
    // A buffer that cannot be locked (RLIMIT_MEMLOCK) is used all the same.
    block = LockedMemory::allocate(static_cast<std::size_t>(n));
    pointer = block.pointer;
    locked = block.locked;
  }
  ~Storage() {
    secureWipe(pointer, static_cast<std::size_t>(count));
    {
      std::lock_guard<std::mutex> lock(hookMutex());
      // The hook runs with its mutex held, so it must not set another hook or let go of the last
      // holder of another secret: both would take the same mutex again.
      if (releaseHook()) releaseHook()(std::span<const std::uint8_t>(pointer, static_cast<std::size_t>(count)));
    }
    LockedMemory::release(block);
  }
  // A copied Storage would release the same block twice.
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
};

SecureBytes::SecureBytes(std::ptrdiff_t count) : storage_(std::make_shared<Storage>(count)) {}

SecureBytes::SecureBytes(std::span<const std::uint8_t> source) {
  if (source.empty()) fatalError("SecureBytes: empty source");
  storage_ = std::make_shared<Storage>(static_cast<std::ptrdiff_t>(source.size()));
  std::memcpy(storage_->pointer, source.data(), source.size());
}

SecureBytes SecureBytes::fromText(std::string_view text) {
  return SecureBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecureBytes SecureBytes::random(std::ptrdiff_t count) {
  SecureBytes out(count);
  Randomness::fill(out.mutableBytes());
  return out;
}

// These read through storage_ unchecked, so they must not be called on an object that was moved
// from: its pointer is null.
std::ptrdiff_t SecureBytes::count() const noexcept { return storage_->count; }
bool SecureBytes::locked() const noexcept { return storage_->locked; }
std::uint8_t* SecureBytes::data() const noexcept { return storage_->pointer; }

void SecureBytes::zeroize() const noexcept { secureWipe(storage_->pointer, size()); }

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty span may carry a null pointer, so it is settled before the pointers are passed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept {
  return constantTimeEqual(a.bytes(), b.bytes());
}

void SecureBytes::setReleaseHookForTesting(ReleaseHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex());
  releaseHook() = std::move(hook);
}

}  // namespace kavri
