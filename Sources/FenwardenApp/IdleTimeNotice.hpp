// The idle time the registry's auto-lock reads, as the application hands it
// in. Where nothing on this desktop can measure idle time the auto-lock can
// never fire; rather than leave drives open in silence, the user is told so
// the first time the auto-lock asks, with what still locks the drives on
// this session: sleep and the screen lock only where their signals are
// heard here. Told once, not again at every start while it stays the same.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

class SettingsStore;

class IdleTimeNotice {
 public:
  using Measure = std::function<std::optional<double>()>;

  // Which of the system's lock signals this session hears.
  struct LockSignals {
    bool sleep = false;
    bool screenLock = false;
  };
  using Probe = std::function<LockSignals()>;

  static constexpr const char* title = "Auto-lock is off on this desktop";
  static constexpr const char* toldKey = "toldIdleTimeUnmeasured";

  // The notice's text for what is heard.
  static QString body(LockSignals heard);
  // Asks the buses: sleep is heard where logind answers on the system bus;
  // the screen lock where logind knows this process's session or a screen
  // saver announces itself on the session bus.
  static LockSignals probe();

  // The registry's idle source: `measure` (by default the system's idle
  // time), with an unmeasurable time read as 0 seconds (never locks) and
  // the notice posted through `main`, once (`settings`, when given, remember
  // it across starts). Callable from any thread.
  static std::function<double()> source(ExecutorPtr main, Measure measure = {}, Probe heard = {},
                                        std::shared_ptr<SettingsStore> settings = nullptr);
};

}  // namespace kavri
