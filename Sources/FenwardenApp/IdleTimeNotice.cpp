#include "FenwardenApp/IdleTimeNotice.hpp"

#include <atomic>
#include <memory>

#include "DeviceWatch/SystemIdle.hpp"
#include "FenwardenApp/AppNotifier.hpp"
#include "FenwardenCore/Log.hpp"

namespace kavri {

std::function<double()> IdleTimeNotice::source(ExecutorPtr main, Measure measure) {
  if (!measure) measure = [] { return SystemIdle::measured(); };
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [main, measure, told] {
    const auto idle = measure();
    if (idle) return *idle;
    if (!told->exchange(true)) {
      Log::system("idle", "idle time cannot be measured on this desktop; auto-lock after idle time is off");
      main->post([] { AppNotifier::post(QString::fromUtf8(title), QString::fromUtf8(body)); });
    }
    return 0.0;
  };
}

}  // namespace kavri
