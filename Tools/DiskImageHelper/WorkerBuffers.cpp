/*
 * Maps one anonymous block for all workers and hands it out in page-aligned slices, until the
 * destructor wipes and unmaps it whole.
 */
#include "WorkerBuffers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace kavri::diskimage {

namespace {

std::size_t wholePages(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up: with 4096-byte pages, 5000 bytes become 8192 and 4096 stay 4096.
  return (bytes + page - 1) / page * page;
}

}  // namespace

WorkerBuffers::WorkerBuffers(std::size_t count, std::size_t bytes) : count_(count), stride_(wholePages(bytes)) {
  void* memory = ::mmap(nullptr, totalBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  memory_ = static_cast<std::uint8_t*>(memory);
  (void)::madvise(memory_, totalBytes(), MADV_DONTDUMP);
}

WorkerBuffers::~WorkerBuffers() {
  // What the drive's last requests left in the clear goes with the pages.
  ::explicit_bzero(memory_, totalBytes());
  ::munmap(memory_, totalBytes());
}

std::uint8_t* WorkerBuffers::take() noexcept {
  // The counter only grows, so no two callers share a slice and none is handed out again.
  const auto index = taken_.fetch_add(1);
  return index < count_ ? memory_ + index * stride_ : nullptr;
}

}  // namespace kavri::diskimage
