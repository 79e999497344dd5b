// LockedMemory: where SecureBytes keeps its buffers, in pages that stay locked
// in RAM for as long as any secret lives in them.
//
// Locking each small heap block on its own does not work: page locks do not
// stack, so unlocking one block's page unlocks every other secret on it.
// Secrets therefore live in OpenSSL's secure heap, an arena locked once for
// the life of the process (with guard pages, kept out of core dumps). The
// arena is process-wide, set up once and of fixed size, and OpenSSL keeps
// its own private keys in it as well; so our secrets take at most half of it,
// and a secret that does not fit gets whole pages of its own, locked on their
// own and never shared, so releasing it unlocks nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavri {

struct LockedBlock {
  std::uint8_t* pointer = nullptr;
  std::size_t size = 0;
  // False when the system refused the lock (RLIMIT_MEMLOCK); the block is
  // usable all the same.
  bool locked = false;
  // Whole pages of its own rather than a piece of the arena.
  bool ownPages = false;
  std::size_t mappedSize = 0;
};

namespace LockedMemory {

// Bytes of the shared arena, and how much of it secrets may take.
inline constexpr std::size_t arenaSize = std::size_t{1} << 19;
inline constexpr std::size_t secretShare = arenaSize / 2;

// A zero-filled block of size > 0 bytes; running out of memory is fatal.
LockedBlock allocate(std::size_t size);
// Wipes and frees a block from allocate.
void release(const LockedBlock& block) noexcept;

}  // namespace LockedMemory
}  // namespace kavri
