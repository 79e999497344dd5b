// The idle time the registry's auto-lock reads, as the application hands it
// in. Where nothing on this desktop can measure idle time the auto-lock can
// never fire; rather than leave drives open in silence, the user is told so
// once, the first time the auto-lock asks.
#pragma once

#include <functional>
#include <optional>

#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

class IdleTimeNotice {
 public:
  using Measure = std::function<std::optional<double>()>;

  static constexpr const char* title = "Auto-lock is off on this desktop";
  static constexpr const char* body =
      "KAVRI can\u2019t measure how long this computer has been idle here, so drives don\u2019t lock after idle "
      "time. They still lock when you pull your key, on sleep and when the screen locks.";

  // The registry's idle source: `measure` (by default the system's idle
  // time), with an unmeasurable time read as 0 seconds (never locks) and
  // the notice posted once through `main`. Callable from any thread.
  static std::function<double()> source(ExecutorPtr main, Measure measure = {});
};

}  // namespace kavri
