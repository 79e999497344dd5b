// The I/O buffers of the helper's worker threads, through which every block
// of the drive passes in the clear: made at once, kept out of core files,
// and wiped when the helper ends. Not locked in RAM: they hold what the
// drive's own pages hold, which the kernel's page cache swaps alike; the key
// and its cipher state are what the helper locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kavri::diskimage {

class WorkerBuffers {
 public:
  // count buffers of at least bytes each.
  WorkerBuffers(std::size_t count, std::size_t bytes);
  ~WorkerBuffers();
  WorkerBuffers(const WorkerBuffers&) = delete;
  WorkerBuffers& operator=(const WorkerBuffers&) = delete;

  std::size_t totalBytes() const noexcept { return count_ * stride_; }
  // A buffer of its own for the calling worker, or nullptr once all are
  // taken (a worker then allocates one of its own).
  std::uint8_t* take() noexcept;

 private:
  std::size_t count_;
  std::size_t stride_;
  std::uint8_t* memory_ = nullptr;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace kavri::diskimage
