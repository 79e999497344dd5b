// SecureBytes: the one owner of every secret in memory (master keys, KEKs,
// hmac-secret outputs, PINs, phrase entropy, image passphrases).
//
// Copies share one buffer, kept in memory locked in RAM (LockedMemory); the
// last holder to let go wipes it and frees it, exactly once. Any holder may
// wipe it early with zeroize().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kavri {

class SecureBytes {
 public:
  // Allocates count bytes for the creator to fill; count <= 0 is fatal.
  explicit SecureBytes(std::ptrdiff_t count);
  // Copies a non-empty source; an empty one is fatal.
  explicit SecureBytes(std::span<const std::uint8_t> source);
  explicit SecureBytes(const std::vector<std::uint8_t>& source)
      : SecureBytes(std::span<const std::uint8_t>(source)) {}
  // The bytes of a text (for example a typed PIN); an empty text is fatal.
  static SecureBytes fromText(std::string_view text);
  // count bytes from the system random source; count <= 0 is fatal.
  static SecureBytes random(std::ptrdiff_t count);

  std::ptrdiff_t count() const noexcept;
  std::size_t size() const noexcept { return static_cast<std::size_t>(count()); }
  bool locked() const noexcept;

  // Overwrites every byte with zeros in a way the compiler cannot drop. The
  // object stays valid and keeps its length.
  void zeroize() const noexcept;

  template <class Body>
  decltype(auto) withUnsafeBytes(Body&& body) const {
    return std::forward<Body>(body)(std::span<const std::uint8_t>(data(), size()));
  }
  template <class Body>
  decltype(auto) withUnsafeMutableBytes(Body&& body) const {
    return std::forward<Body>(body)(std::span<std::uint8_t>(data(), size()));
  }

  // Direct views for code that must hand the buffer to a C API; never keep
  // them beyond the holder's own lifetime.
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
  std::span<std::uint8_t> mutableBytes() const noexcept { return {data(), size()}; }

  // Constant time in the length; lengths that differ are unequal at once.
  friend bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept;

  // How many holders share this buffer (for tests of ownership).
  long useCount() const noexcept { return storage_.use_count(); }

  // Test hook: called with the buffer after it was wiped and before it is
  // freed, so a test can see that release left only zeros behind.
  using ReleaseHook = std::function<void(std::span<const std::uint8_t>)>;
  static void setReleaseHookForTesting(ReleaseHook hook);

 private:
  struct Storage;
  std::uint8_t* data() const noexcept;
  std::shared_ptr<Storage> storage_;
};

// Wipes a secret when the scope that holds it ends, however it ends: a step
// that throws halfway leaves nothing behind either.
struct WipeOnExit {
  const SecureBytes& secret;
  ~WipeOnExit() { secret.zeroize(); }
};

// Constant-time comparison of two byte views of equal or unequal length.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Wipes memory the compiler would otherwise consider dead.
void secureWipe(void* data, std::size_t size) noexcept;

}  // namespace kavri
