#include "FenwardenCore/Concurrency/Blocking.hpp"

namespace kavri::detail {

std::atomic<int>& blockingInFlight() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace kavri::detail
