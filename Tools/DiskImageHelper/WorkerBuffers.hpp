// The I/O buffers of the helper's worker threads, through which every block
// of the drive passes in the clear: made at once, before the helper drops
// its privileges, so that they can be locked in RAM (kept out of swap) and
// out of core files, and sized so that what is locked stays within a budget
// whatever the drive does later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kavri::diskimage {

class WorkerBuffers {
 public:
  // count buffers of at least bytes each; nothing is locked yet.
  WorkerBuffers(std::size_t count, std::size_t bytes);
  ~WorkerBuffers();
  WorkerBuffers(const WorkerBuffers&) = delete;
  WorkerBuffers& operator=(const WorkerBuffers&) = delete;

  // Locks every buffer in RAM; false when the system refused.
  bool lock();
  // The bytes lock() locks.
  std::size_t totalBytes() const noexcept { return count_ * stride_; }
  // A buffer of its own for the calling worker, or nullptr once all are
  // taken (a worker then allocates one of its own, unlocked).
  std::uint8_t* take() noexcept;

 private:
  std::size_t count_;
  std::size_t stride_;
  std::uint8_t* memory_ = nullptr;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace kavri::diskimage
