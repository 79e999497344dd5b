#include "DiskImageCore/service/UdisksClient.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "FenwardenCore/ServiceWaitLines.hpp"

namespace kavri::diskimage {

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kErrorPrefix = "org.freedesktop.UDisks2.Error.";
// How often a LoopSetup that found no free loop is asked: a program that
// takes free loops as fast as they appear rarely wins that many races.
constexpr int kLoopSetupTries = 5;

std::uint64_t micros(std::chrono::milliseconds timeout) {
  return static_cast<std::uint64_t>(timeout.count()) * 1000;
}

// sd-bus returns negative errno values; a failed append is a fault of ours
// or an exhausted process, never the service's answer.
void check(int r, const char* step) {
  if (r < 0) throw UdisksError(ErrorKind::failed, std::string(step) + ": " + errnoText(-r), {});
}

// Every call says that no password dialog may be shown: the rule grants it
// or the call fails at once.
void openOptions(sd_bus_message* m, const char* step) {
  check(sd_bus_message_open_container(m, 'a', "{sv}"), step);
  check(sd_bus_message_append(m, "{sv}", "auth.no_user_interaction", "b", 1), step);
}

void closeOptions(sd_bus_message* m, const char* step) { check(sd_bus_message_close_container(m), step); }

enum class CallFailure { refused, timedOut, serviceStopped, serviceMissing };

// A path the service hands as bytes in a variant, with its terminating NUL.
std::string readPathVariant(sd_bus_message* m, const char* step) {
  check(sd_bus_message_enter_container(m, 'v', "ay"), step);
  const void* bytes = nullptr;
  std::size_t size = 0;
  check(sd_bus_message_read_array(m, 'y', &bytes, &size), step);
  std::string path(static_cast<const char*>(bytes), size);
  if (const auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  check(sd_bus_message_exit_container(m), step);
  return path;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The bus daemon answers for a service that ended with a call in hand
// ("Message recipient disconnected from message bus without replying"), and
// for one that is not there, or that it could not start, with errors of its
// own; sd-bus's own time-out is org.freedesktop.DBus.Error.Timeout.
CallFailure classifyFailure(int r, const std::string& name, const std::string& text) {
  if (name == SD_BUS_ERROR_NO_REPLY && text.find("disconnected") != std::string::npos) return CallFailure::serviceStopped;
  if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
      startsWith(name, "org.freedesktop.DBus.Error.Spawn.") || startsWith(name, "org.freedesktop.systemd1."))
    return CallFailure::serviceMissing;
  if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT || (name.empty() && r == -ETIMEDOUT))
    return CallFailure::timedOut;
  return CallFailure::refused;
}

ErrorKind kindOf(const std::string& name) {
  if (name == std::string(kErrorPrefix) + "DeviceBusy") return ErrorKind::busy;
  if (name == std::string(kErrorPrefix) + "NotMounted") return ErrorKind::notFound;
  return ErrorKind::failed;
}

// The service's loop library says it found no loop to take in words of
// its own: the loop-control device failed (no free index), or every free
// one it tried was taken first (busy, which is no busy drive of ours).
bool saysNoLoopDevice(const std::string& message) {
  return message.find("loop-control") != std::string::npos ||
         (message.find("Failed to associate") != std::string::npos && message.find("busy") != std::string::npos);
}

// While it lives, tells the sink once, when `after` has passed, how many
// seconds of `bound` are left: a person waiting on a lock or an unlock then
// hears why, and for how long at most.
class SlowCallWatch {
 public:
  SlowCallWatch(std::chrono::milliseconds after, std::chrono::milliseconds bound,
                const UdisksClient::SlowCallSink& tell) {
    if (!tell || bound <= after) return;
    const int left = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(bound - after).count());
    thread_ = std::thread([this, after, left, tell] {
      std::unique_lock hold(mutex_);
      if (!ended_.wait_for(hold, after, [this] { return done_; })) tell(left);
    });
  }
  ~SlowCallWatch() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard hold(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  SlowCallWatch(const SlowCallWatch&) = delete;
  SlowCallWatch& operator=(const SlowCallWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// One write(2) of one short line: never interleaved with the tool's other
// output, which it writes whole at its end.
void tellOnStandardOutput(int secondsLeft) {
  const std::string line = ServiceWaitLines::format(secondsLeft);
  [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

void UdisksClient::tellSlowCalls(std::chrono::milliseconds after, SlowCallSink tell) {
  tellAfter_ = after;
  tellSlow_ = std::move(tell);
}

bool UdisksError::notAuthorized() const { return name_.rfind(std::string(kErrorPrefix) + "NotAuthorized", 0) == 0; }

bool UdisksError::timedOut() const {
  return name_ == SD_BUS_ERROR_NO_REPLY || name_ == SD_BUS_ERROR_TIMEOUT;
}

bool UdisksError::serviceGone() const {
  return kind() == ErrorKind::serviceStopped || kind() == ErrorKind::serviceMissing;
}

UdisksClient::UdisksClient(std::chrono::milliseconds timeout)
    : service_(kService),
      timeout_(timeout),
      tellAfter_(std::chrono::seconds(ServiceWaitLines::tellAfterSeconds)),
      tellSlow_(tellOnStandardOutput) {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_system(&raw);
  if (r < 0 || raw == nullptr) {
    throw UdisksError(ErrorKind::failed, "the system bus cannot be reached: " + errnoText(-r), {});
  }
  bus_.reset(raw);
}

UdisksClient::UdisksClient(SdBus::Bus bus, std::string service, std::chrono::milliseconds timeout)
    : bus_(std::move(bus)),
      service_(std::move(service)),
      timeout_(timeout),
      tellAfter_(std::chrono::seconds(ServiceWaitLines::tellAfterSeconds)),
      tellSlow_(tellOnStandardOutput) {}

SdBus::Message UdisksClient::newCall(const std::string& path, const char* interface, const char* method) {
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_method_call(bus_.get(), &raw, service_.c_str(), path.c_str(), interface, method), method);
  return SdBus::Message(raw);
}

namespace {

// The step's failure in words of its own: the service's refusal, or the
// service gone or not answering.
[[noreturn]] void throwCallFailure(int r, const sd_bus_error& error, const char* step, std::chrono::milliseconds timeout) {
  const std::string name = sd_bus_error_is_set(&error) ? error.name : "";
  const std::string text = error.message ? error.message : errnoText(-r);
  switch (classifyFailure(r, name, text)) {
    case CallFailure::serviceStopped:
      // sd-bus reports this as a time-out, but it comes as soon as the
      // service is gone: whatever it did before is still to be found.
      throw UdisksError(ErrorKind::serviceStopped, std::string(step) + ": the disk service stopped before it answered",
                        name);
    case CallFailure::serviceMissing:
      throw UdisksError(ErrorKind::serviceMissing,
                        std::string(step) + ": the disk service (udisksd) is not running (" + text + ")", name);
    case CallFailure::timedOut:
      // Counted as a failure of this step: whatever the service does later,
      // the caller has moved on, and finds and undoes it.
      throw UdisksError(ErrorKind::failed,
                        std::string(step) + ": the disk service did not answer within " +
                            std::to_string(timeout.count()) + " ms",
                        name.empty() ? SD_BUS_ERROR_TIMEOUT : name);
    case CallFailure::refused:
      break;
  }
  throw UdisksError(kindOf(name), std::string(step) + ": " + text, name);
}

// How long the bus itself keeps a call asked that the client waits for in
// its own time (the client's bound, then what it waits for a late answer).
constexpr std::uint64_t kKeptAskedMicros = std::uint64_t{24} * 3600 * 1000 * 1000;

}  // namespace

struct UdisksClient::PendingCall {
  SdBus::Slot slot;
  SdBus::Message answer;  // a reply or an error; null until it comes
};

namespace {

int onAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  static_cast<UdisksClient::PendingCall*>(userdata)->answer.reset(sd_bus_message_ref(reply));
  return 0;
}

}  // namespace

SdBus::Message UdisksClient::call(SdBus::Message& message, const char* step, std::chrono::milliseconds timeout) {
  SdBus::Error error;
  sd_bus_message* reply = nullptr;
  const SlowCallWatch watch(tellAfter_, timeout, tellSlow_);
  const int r = sd_bus_call(bus_.get(), message.get(), micros(timeout), &error, &reply);
  if (r >= 0) return SdBus::Message(reply);
  throwCallFailure(r, error.error, step, timeout);
}

int UdisksClient::runUntilAnswered(std::chrono::steady_clock::time_point deadline) {
  while (pending_ && !pending_->answer) {
    int r = sd_bus_process(bus_.get(), nullptr);
    if (r > 0) continue;
    if (r == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      r = sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count()));
    }
    if (r < 0 && r != -EINTR) return r;
  }
  return 1;
}

bool UdisksClient::awaitLateAnswer(std::chrono::milliseconds limit) {
  if (!pending_) return true;
  const int done = runUntilAnswered(std::chrono::steady_clock::now() + limit);
  // Answered, or given up on: nothing more is awaited, and a service that
  // takes the call up once this client is gone finds no caller to act for.
  pending_.reset();
  return done > 0;
}

namespace {

// Takes every message sd-bus has read meanwhile (signals that only say to
// look again); false when the connection failed.
bool drain(sd_bus* bus, bool* tookAny = nullptr) {
  for (;;) {
    sd_bus_message* next = nullptr;
    const int got = sd_bus_process(bus, &next);
    if (next) sd_bus_message_unref(next);
    if (got < 0) return false;
    if (got == 0) return true;
    if (tookAny) *tookAny = true;
  }
}

}  // namespace

bool UdisksClient::waitForInterface(const std::string& object, const std::string& interface,
                                    std::chrono::milliseconds limit) {
  // Subscribed before looking, so that what comes between is not missed:
  // the object manager's InterfacesAdded, and any change of the object's
  // properties (udev's probe landing).
  const std::string added = "type='signal',sender='" + service_ +
                            "',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded',arg0path='" +
                            object + "'";
  const std::string changed = "type='signal',sender='" + service_ +
                              "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" +
                              object + "'";
  sd_bus_slot* raw = nullptr;
  if (sd_bus_add_match(bus_.get(), &raw, added.c_str(), nullptr, nullptr) < 0) return false;
  SdBus::Slot addedSlot(raw);
  if (sd_bus_add_match(bus_.get(), &raw, changed.c_str(), nullptr, nullptr) < 0) return false;
  SdBus::Slot changedSlot(raw);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const SlowCallWatch watch(tellAfter_, limit, tellSlow_);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    SdBus::Error error;
    sd_bus_message* reply = nullptr;
    auto m = newCall(object, "org.freedesktop.DBus.Properties", "GetAll");
    check(sd_bus_message_append(m.get(), "s", interface.c_str()), "GetAll");
    const int r = sd_bus_call(bus_.get(), m.get(), micros(std::min(left, timeout_)), &error, &reply);
    if (r >= 0) {
      sd_bus_message_unref(reply);
      return true;
    }
    // The service gone is the caller's to hear of; a refusal (no such
    // interface, or object, yet) is looked at again on the next signal.
    const std::string name = sd_bus_error_is_set(&error.error) ? error.error.name : "";
    const std::string text = error.error.message ? error.error.message : errnoText(-r);
    if (classifyFailure(r, name, text) != CallFailure::refused) throwCallFailure(r, error.error, "GetAll", timeout_);
    // A signal read while the look was under way came after the service
    // took it up, and may tell of what that look missed: look again rather
    // than wait for one more.
    bool signalled = false;
    if (!drain(bus_.get(), &signalled)) return false;
    if (signalled) continue;
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (rest.count() <= 0) return false;
    if (const int w = sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(rest.count())); w < 0 && w != -EINTR)
      return false;
    if (!drain(bus_.get())) return false;
  }
}

bool UdisksClient::waitForService(std::chrono::milliseconds limit) {
  // Subscribed before asking, so a start between the question and the wait
  // is not missed.
  sd_bus_slot* raw = nullptr;
  const std::string rule = "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + service_ + "'";
  if (sd_bus_add_match(bus_.get(), &raw, rule.c_str(), nullptr, nullptr) < 0) return false;
  SdBus::Slot slot(raw);
  // Where the bus starts the service on demand, this starts it.
  {
    SdBus::Error error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "StartServiceByName", &error, &reply, "su", service_.c_str(), 0u) >= 0) {
      sd_bus_message_unref(reply);
      return true;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const SlowCallWatch watch(tellAfter_, limit, tellSlow_);
  for (;;) {
    SdBus::Error error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", service_.c_str()) >= 0) {
      SdBus::Message answer(reply);
      int has = 0;
      if (sd_bus_message_read(answer.get(), "b", &has) >= 0 && has) return true;
    }
    // Signals read during the call above are queued: drain them, then wait
    // for the next one.
    drain(bus_.get());
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count())) < 0) return false;
  }
}

std::string UdisksClient::loopSetup(int fd, const LoopRange& range) {
  constexpr const char* step = "LoopSetup";
  for (int attempt = 1;; ++attempt) {
    auto m = newCall(kManagerPath, "org.freedesktop.UDisks2.Manager", step);
    check(sd_bus_message_append(m.get(), "h", fd), step);
    openOptions(m.get(), step);
    check(sd_bus_message_append(m.get(), "{sv}", "offset", "t", range.offset), step);
    check(sd_bus_message_append(m.get(), "{sv}", "size", "t", range.size), step);
    check(sd_bus_message_append(m.get(), "{sv}", "read-only", "b", range.readOnly ? 1 : 0), step);
    check(sd_bus_message_append(m.get(), "{sv}", "no-part-scan", "b", 1), step);
    closeOptions(m.get(), step);
    try {
      auto reply = callLoopSetup(m, step);
      const char* path = nullptr;
      check(sd_bus_message_read(reply.get(), "o", &path), step);
      return path;
    } catch (const UdisksError& e) {
      // Another program took each loop the service found free before the
      // service could: asked again, it finds the next one free.
      if (e.kind() != ErrorKind::noLoopDevice || attempt == kLoopSetupTries) throw;
    }
  }
}

SdBus::Message UdisksClient::callLoopSetup(SdBus::Message& message, const char* step) {
  try {
    // Asked on its own, so that an answer past the bound still comes here
    // (awaitLateAnswer); a service that ends answers it at once through the
    // bus, with an error.
    auto pending = std::make_shared<PendingCall>();
    sd_bus_slot* slot = nullptr;
    check(sd_bus_call_async(bus_.get(), &slot, message.get(), onAnswer, pending.get(), kKeptAskedMicros), step);
    pending->slot.reset(slot);
    pending_ = pending;
    const int ran = [&] {
      const SlowCallWatch watch(tellAfter_, timeout_, tellSlow_);
      return runUntilAnswered(std::chrono::steady_clock::now() + timeout_);
    }();
    if (ran < 0) {
      pending_.reset();
      check(ran, step);
    }
    if (ran == 0)
      throw UdisksError(ErrorKind::failed,
                        std::string(step) + ": the disk service did not answer within " +
                            std::to_string(timeout_.count()) + " ms",
                        SD_BUS_ERROR_TIMEOUT);
    pending_.reset();
    auto answer = std::move(pending->answer);
    if (!sd_bus_message_is_method_error(answer.get(), nullptr)) return answer;
    const sd_bus_error* error = sd_bus_message_get_error(answer.get());
    throwCallFailure(-sd_bus_message_get_errno(answer.get()), *error, step, timeout_);
  } catch (const UdisksError& e) {
    const std::string said = e.what();
    if (e.timedOut() || !saysNoLoopDevice(said)) throw;
    // The busy words stay out: the log keeps them for a drive in use.
    const auto why = said.find("busy") == std::string::npos ? " (" + said + ")" : std::string(", each one it tried was taken");
    throw UdisksError(ErrorKind::noLoopDevice, std::string(step) + ": no free loop device" + why, e.name());
  }
}

std::string UdisksClient::deviceOf(const std::string& block) {
  constexpr const char* step = "Block.Device";
  auto m = newCall(block, "org.freedesktop.DBus.Properties", "Get");
  check(sd_bus_message_append(m.get(), "ss", "org.freedesktop.UDisks2.Block", "Device"), step);
  auto reply = call(m, step, timeout_);
  return readPathVariant(reply.get(), step);
}

void UdisksClient::formatBtrfs(const std::string& block, const std::string& label) {
  constexpr const char* step = "Format";
  auto m = newCall(block, "org.freedesktop.UDisks2.Block", step);
  check(sd_bus_message_append(m.get(), "s", "btrfs"), step);
  openOptions(m.get(), step);
  check(sd_bus_message_append(m.get(), "{sv}", "label", "s", label.c_str()), step);
  check(sd_bus_message_append(m.get(), "{sv}", "take-ownership", "b", 1), step);
  // A new image reads as zeros already: discarding it would only walk every
  // band of the helper's file.
  check(sd_bus_message_append(m.get(), "{sv}", "no-discard", "b", 1), step);
  closeOptions(m.get(), step);
  call(m, step, timeout_);
}

std::filesystem::path UdisksClient::mount(const std::string& block, const MountMode& mode) {
  constexpr const char* step = "Mount";
  std::string options = "nosuid,nodev";
  if (mode.readOnly) options += ",ro";
  if (mode.skipLogReplay) options += ",rescue=nologreplay";
  auto m = newCall(block, "org.freedesktop.UDisks2.Filesystem", step);
  openOptions(m.get(), step);
  check(sd_bus_message_append(m.get(), "{sv}", "options", "s", options.c_str()), step);
  closeOptions(m.get(), step);
  auto reply = call(m, step, timeout_);
  const char* where = nullptr;
  check(sd_bus_message_read(reply.get(), "s", &where), step);
  return where;
}

void UdisksClient::unmount(const std::string& block, bool force) {
  constexpr const char* step = "Unmount";
  auto m = newCall(block, "org.freedesktop.UDisks2.Filesystem", step);
  openOptions(m.get(), step);
  check(sd_bus_message_append(m.get(), "{sv}", "force", "b", force ? 1 : 0), step);
  closeOptions(m.get(), step);
  call(m, step, timeout_);
}

void UdisksClient::deleteLoop(const std::string& block) {
  constexpr const char* step = "Delete";
  auto m = newCall(block, "org.freedesktop.UDisks2.Loop", step);
  openOptions(m.get(), step);
  closeOptions(m.get(), step);
  call(m, step, timeout_);
}

void UdisksClient::setAutoclear(const std::string& block, bool clear) {
  constexpr const char* step = "SetAutoclear";
  auto m = newCall(block, "org.freedesktop.UDisks2.Loop", step);
  check(sd_bus_message_append(m.get(), "b", clear ? 1 : 0), step);
  openOptions(m.get(), step);
  closeOptions(m.get(), step);
  call(m, step, timeout_);
}

LoopRecord UdisksClient::loopRecord(const std::string& block) {
  constexpr const char* step = "Loop";
  auto m = newCall(block, "org.freedesktop.DBus.Properties", "GetAll");
  check(sd_bus_message_append(m.get(), "s", "org.freedesktop.UDisks2.Loop"), step);
  auto reply = call(m, step, timeout_);
  LoopRecord record;
  check(sd_bus_message_enter_container(reply.get(), 'a', "{sv}"), step);
  for (;;) {
    const int entered = sd_bus_message_enter_container(reply.get(), 'e', "sv");
    check(entered, step);
    if (entered == 0) break;
    const char* name = nullptr;
    check(sd_bus_message_read(reply.get(), "s", &name), step);
    const std::string key = name;
    if (key == "SetupByUID") {
      check(sd_bus_message_read(reply.get(), "v", "u", &record.setupByUid), step);
    } else if (key == "BackingFile") {
      record.backingFile = readPathVariant(reply.get(), step);
    } else {
      check(sd_bus_message_skip(reply.get(), "v"), step);
    }
    check(sd_bus_message_exit_container(reply.get()), step);
  }
  return record;
}

}  // namespace kavri::diskimage
