/*
 * Listens on two buses and calls onLocked for each lock signal heard. start() builds one Watch for
 * the system bus and one for the session bus, subscribes their handlers, and gives each Watch with
 * at least one subscription its own poll loop. Signals travel from the loop through sd-bus to the
 * static handlers, which find their Watch in userdata. The mutex guards the lists of loops and
 * watches, and stop() ends the loops before the connections they use are released.
 */
#include "RegistryKit/ScreenLockWatcher.hpp"

#include <unistd.h>

#include "DeviceWatch/PollLoop.hpp"
#include "FenwardenCore/Log.hpp"
#include "SystemKit/SdBus.hpp"

namespace kavri {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* login1Path = "/org/freedesktop/login1";
constexpr const char* login1Manager = "org.freedesktop.login1.Manager";
constexpr const char* login1Session = "org.freedesktop.login1.Session";

// The screen savers that announce locking as ActiveChanged(true).
constexpr const char* screenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

// This process's session object, so another user's lock is not ours.
std::optional<std::string> ownSessionPath(sd_bus* bus) {
  SdBus::Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, login1, login1Path, login1Manager, "GetSessionByPID", &error, &raw, "u",
                         static_cast<std::uint32_t>(::getpid())) < 0) {
    return std::nullopt;
  }
  SdBus::Message reply(raw);
  const char* path = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) return std::nullopt;
  // The string read from the message belongs to it, so it is copied before reply releases the
  // message.
  return std::string(path);
}

}  // namespace

// One bus and its subscriptions; touched only on its loop once started.
struct ScreenLockWatcher::Watch {
  // Declared before slots so that it is destroyed after them: members go in reverse order, and the
  // subscriptions end before their bus.
  SdBus::Bus bus;
  std::vector<SdBus::Slot> slots;
  std::function<void()> onLocked;

  static int onLock(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Watch*>(userdata)->onLocked();
    return 0;
  }
  static int onActiveChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int active = 0;
    // The same signal announces the end of locking with false; that, and a message without a
    // readable boolean, is ignored.
    if (sd_bus_message_read(m, "b", &active) >= 0 && active) static_cast<Watch*>(userdata)->onLocked();
    return 0;
  }
  bool subscribe(const char* sender, const char* path, const char* interface, const char* member,
                 sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    // The slot keeps this as its userdata, so the Watch must stay at one address while subscribed;
    // the shared_ptr holding it sees to that.
    if (sd_bus_match_signal(bus.get(), &slot, sender, path, interface, member, handler, this) < 0) return false;
    slots.emplace_back(slot);
    return true;
  }
};

ScreenLockWatcher::ScreenLockWatcher(std::function<void()> onLocked, Options options)
    : onLocked_(std::move(onLocked)), options_(std::move(options)) {}

ScreenLockWatcher::~ScreenLockWatcher() { stop(); }

void ScreenLockWatcher::start() {
  std::lock_guard guard(mutex_);
  if (started_) return;
  started_ = true;
  auto serve = [this](std::shared_ptr<Watch> watch, const char* name) {
    if (watch->slots.empty()) return;
    sd_bus* bus = watch->bus.get();
    // The loop gets only a raw bus pointer; the entry in watches_ keeps the connection alive for
    // it.
    auto loop = PollLoop::create([bus] { return SdBus::nextWait(bus); }, [bus](short) { SdBus::processAll(bus); });
    loops_.push_back(loop);
    watches_.push_back(std::move(watch));
    loop->start(name);
  };

  auto system = std::make_shared<Watch>();
  system->onLocked = onLocked_;
  system->bus = options_.systemBusAddress ? SdBus::openAddress(*options_.systemBusAddress) : SdBus::openSystem();
  if (system->bus) {
    if (auto session = ownSessionPath(system->bus.get())) {
      system->subscribe(login1, session->c_str(), login1Session, "Lock", &Watch::onLock);
    }
  }
  if (system->slots.empty()) Log::process("[KAVRI] screen lock: logind's session lock is not heard");
  serve(std::move(system), "screenlock-sys");

  auto session = std::make_shared<Watch>();
  session->onLocked = onLocked_;
  session->bus = options_.sessionBusAddress ? SdBus::openAddress(*options_.sessionBusAddress) : SdBus::openSession();
  if (session->bus) {
    for (const char* saver : screenSavers) {
      // Null sender and path match any, so the interface and signal name alone select the message.
      session->subscribe(nullptr, nullptr, saver, "ActiveChanged", &Watch::onActiveChanged);
    }
  }
  serve(std::move(session), "screenlock-ses");
}

void ScreenLockWatcher::stop() {
  std::vector<std::shared_ptr<PollLoop>> loops;
  std::vector<std::shared_ptr<Watch>> watches;
  {
    std::lock_guard guard(mutex_);
    // Taken out under the mutex but stopped outside it. A second call finds both lists empty, and
    // started_ stays true, so a later start() does nothing.
    loops = std::move(loops_);
    watches = std::move(watches_);
  }
  for (auto& loop : loops) loop->stop();
  // The loops have ended: the connections go with the watches here.
}

}  // namespace kavri
