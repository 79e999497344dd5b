// What a thread that serves one descriptor with poll() waits for next: the
// descriptor (or -1 for none), the poll events, and how long at most (none:
// no limit). Whoever owns the descriptor (an sd-bus connection, a udev
// monitor, the mount table) says it; the loop that waits needs nothing else.
#pragma once

#include <chrono>
#include <optional>

namespace kavri {

struct PollWait {
  int fd = -1;
  short events = 0;
  std::optional<std::chrono::milliseconds> timeout;
};

}  // namespace kavri
