/*
 * Turns logind's sleep signal into a callback and holds a file descriptor that delays the sleep.
 * start() opens the bus, subscribes, takes the inhibitor and only then runs a PollLoop that feeds
 * the bus; from there on the Watch belongs to that loop. The signal runs onWillSleep and starts a
 * timer, and whichever comes first, allowSleep() or the timer, closes the descriptor. Waking takes
 * a new one. stop() ends the loop before it lets go of the Watch.
 */
#include "VaultKit/SleepMonitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "DeviceWatch/PollLoop.hpp"
#include "FenwardenCore/Log.hpp"
#include "SystemKit/SdBus.hpp"

namespace kavri {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* login1Path = "/org/freedesktop/login1";
constexpr const char* login1Manager = "org.freedesktop.login1.Manager";
// logind's own default for InhibitDelayMaxSec, used when it cannot be read.
constexpr auto defaultLongestDelay = std::chrono::seconds(5);

}  // namespace

// The connection and the inhibitor; touched only on the monitor's loop
// (and by start/stop while the loop is not running).
struct SleepMonitor::Watch {
  SdBus::Bus bus;
  // Declared after bus so that it is destroyed first, while the connection it belongs to still
  // exists.
  SdBus::Slot signal;
  int inhibitor = -1;
  bool sleeping = false;
  Duration longestDelay = defaultLongestDelay;
  TimerHandle bound;
  std::function<void()> onWillSleep;
  ClockPtr clock;
  std::weak_ptr<PollLoop> loop;

  ~Watch() { release(); }

  void takeInhibitor() {
    if (inhibitor >= 0 || !bus) return;
    SdBus::Error error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus.get(), login1, login1Path, login1Manager, "Inhibit", &error, &raw, "ssss", "sleep",
                           "KAVRI", "Locking KAVRI Drives before sleep", "delay") < 0) {
      Log::process("[KAVRI] sleep monitor: no sleep inhibitor; drives may not lock before sleep");
      return;
    }
    SdBus::Message reply(raw);
    int fd = -1;
    // The descriptor read here belongs to the reply and is closed with it, so a duplicate is kept.
    // Close-on-exec matters: a copy inherited by a child program would go on delaying the sleep.
    if (sd_bus_message_read(reply.get(), "h", &fd) >= 0 && fd >= 0) inhibitor = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }

  void release() {
    bound.cancel();
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
  }

  void readLongestDelay() {
    SdBus::Error error;
    std::uint64_t micros = 0;
    if (sd_bus_get_property_trivial(bus.get(), login1, login1Path, login1Manager, "InhibitDelayMaxUSec", &error, 't',
                                    &micros) >= 0 &&
        micros > 0) {
      // An unreadable or zero value leaves the five-second default; a reply of 2000000 gives two
      // seconds.
      longestDelay = std::chrono::microseconds(micros);
    }
  }

  void prepareForSleep(bool start) {
    auto on = loop.lock();
    if (!on) return;
    if (start) {
      sleeping = true;
      onWillSleep();
      // logind stops waiting after its longest delay anyway; by then the
      // inhibitor has done what it could.
      bound.cancel();
      bound = clock->schedule(longestDelay, on, [this] { allow(); });
    } else {
      sleeping = false;
      // Also closes an inhibitor the owner never released; takeInhibitor() returns early while one
      // is held.
      release();
      // Not from inside sd-bus's dispatch: a method call waits for its reply.
      on->post([this] { takeInhibitor(); });
    }
  }

  void allow() {
    // Outside a sleep the inhibitor must stay, or the next sleep would not wait for the drives.
    if (sleeping) release();
  }

  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // sd-bus writes a boolean as an int, so the target must not be a bool.
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) >= 0) static_cast<Watch*>(userdata)->prepareForSleep(start != 0);
    return 0;
  }
};

SleepMonitor::SleepMonitor(std::function<void()> onWillSleep, Options options)
    : onWillSleep_(std::move(onWillSleep)), options_(std::move(options)) {}

SleepMonitor::~SleepMonitor() { stop(); }

void SleepMonitor::start() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (started_) return;
  // Set before anything can fail and not cleared by stop(), so a monitor gets one try.
  started_ = true;
  auto watch = std::make_shared<Watch>();
  watch->bus = options_.busAddress ? SdBus::openAddress(*options_.busAddress) : SdBus::openSystem();
  if (!watch->bus) {
    Log::process("[KAVRI] sleep monitor: the system bus is not reachable; sleep is not watched");
    return;
  }
  watch->onWillSleep = onWillSleep_;
  watch->clock = options_.clock ? options_.clock : systemClock();
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(watch->bus.get(), &slot, login1, login1Path, login1Manager, "PrepareForSleep",
                          &Watch::onSignal, watch.get()) < 0) {
    Log::process("[KAVRI] sleep monitor: cannot subscribe to logind; sleep is not watched");
    return;
  }
  watch->signal.reset(slot);
  watch->readLongestDelay();
  watch->takeInhibitor();
  sd_bus* bus = watch->bus.get();
  loop_ = PollLoop::create([bus] { return SdBus::nextWait(bus); }, [bus](short) { SdBus::processAll(bus); });
  watch->loop = loop_;
  watch_ = std::move(watch);
  loop_->start("sleepmonitor");
}

void SleepMonitor::stop() {
  std::shared_ptr<PollLoop> loop;
  std::shared_ptr<Watch> watch;
  {
    // The lock covers only the move: a callback on the loop may be waiting for it in allowSleep(),
    // and stopping the loop with it held could then deadlock.
    std::lock_guard<std::mutex> guard(mutex_);
    loop = std::move(loop_);
    watch = std::move(watch_);
  }
  if (loop) loop->stop();
  // The loop has ended: the connection and the inhibitor go here.
}

void SleepMonitor::allowSleep() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (loop_ && watch_) loop_->post([watch = watch_] { watch->allow(); });
}

}  // namespace kavri
