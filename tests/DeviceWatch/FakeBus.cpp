/*
 * Starts a dbus-daemon as a child process and serves prepared answers on it through sd-bus.
 * Handlers and property values wait in maps keyed by path, interface and member; start() connects,
 * takes the name, registers each path and hands the connection to a PollLoop. From then on
 * incoming calls pass through dispatch to answer, and signals are posted to the loop, so bus
 * traffic stays on one thread. Environment changes are undone when their guard object is
 * destroyed.
 */
#include "DeviceWatch/FakeBus.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <future>

extern char** environ;

namespace kavri::test {

// The address is read from the daemon's standard output up to the newline. The parent closes its
// own write end first; otherwise a daemon that died early would never produce an end of file and
// the read would hang.
PrivateBus::PrivateBus() {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the daemon, apart from the copy that dup2 places on
  // its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Its complaints about fd limits in a container are no test's business.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
  // A failed spawn leaves pid_ unspecified, so it is set back to -1, which both the read loop and
  // the destructor check.
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The daemon prints its address once it listens.
  char c = 0;
  while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  ::close(out[0]);
}

PrivateBus::~PrivateBus() {
  // kill() with -1 would signal every process the user may signal, so a daemon that never started
  // must return here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

FakeBusService::FakeBusService(const std::string& address, std::string name)
    : address_(address), name_(std::move(name)) {}

FakeBusService::~FakeBusService() {
  // The loop stops before the slots go, since its thread uses their bus and calls back into this
  // object.
  if (loop_) loop_->stop();
  objects_.clear();
}

void FakeBusService::onMethod(const std::string& path, const std::string& interface, const std::string& member,
                              Method method) {
  methods_[{path, interface, member}] = std::move(method);
  // Creates an empty slot for start() to fill. Several members on one path share that slot, and
  // registering the same member again replaces its handler.
  objects_[path];
}

void FakeBusService::onProperty(const std::string& path, const std::string& interface, const std::string& property,
                                std::string signature, Append value) {
  properties_[{path, interface, property}] = {std::move(signature), std::move(value)};
  objects_[path];
}

bool FakeBusService::start() {
  bus_ = SdBus::openAddress(address_);
  // With no flags, the request fails if the name already has an owner. Calls that arrive before
  // the objects are added wait, because nothing dispatches them until the loop runs.
  if (!bus_ || sd_bus_request_name(bus_.get(), name_.c_str(), 0) < 0) return false;
  for (auto& [path, slot] : objects_) {
    sd_bus_slot* raw = nullptr;
    if (sd_bus_add_object(bus_.get(), &raw, path.c_str(), &FakeBusService::dispatch, this) < 0) return false;
    slot.reset(raw);
  }
  sd_bus* bus = bus_.get();
  loop_ = PollLoop::create([bus] { return SdBus::nextWait(bus); }, [bus](short) { SdBus::processAll(bus); });
  loop_->start("fakebus");
  return true;
}

void FakeBusService::emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                                Append args) {
  std::promise<void> sent;
  // An sd-bus connection must not be used from two threads at once, so the work moves to the loop.
  // Capturing by reference holds because this call waits for the promise. start() must have
  // succeeded first, as it creates loop_.
  loop_->post([&] {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus_.get(), &raw, path.c_str(), interface.c_str(), member.c_str()) >= 0) {
      SdBus::Message m(raw);
      if (args(m.get()) >= 0) sd_bus_send(bus_.get(), m.get(), nullptr);
      sd_bus_flush(bus_.get());
    }
    // Reached even when the signal could not be built, so the caller is released either way and
    // learns nothing about success.
    sent.set_value();
  });
  sent.get_future().wait();
}

int FakeBusService::dispatch(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return static_cast<FakeBusService*>(userdata)->answer(m);
}

// Returns 1 when a reply was sent, 0 to let sd-bus go on looking for a handler, and a negative
// value for an error.
int FakeBusService::answer(sd_bus_message* m) {
  const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
  const std::string interface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
  const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
  sd_bus_message* raw = nullptr;
  if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
    const char* iface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(m, "ss", &iface, &property) < 0) return 0;
    auto found = properties_.find({path, iface, property});
    if (found == properties_.end()) return 0;
    sd_bus_message_new_method_return(m, &raw);
    SdBus::Message reply(raw);
    // The reply to Get is a variant, so the stored signature must match what the Append writes:
    // "b" needs one boolean.
    sd_bus_message_open_container(reply.get(), 'v', found->second.first.c_str());
    found->second.second(reply.get());
    sd_bus_message_close_container(reply.get());
    return sd_bus_send(nullptr, reply.get(), nullptr) < 0 ? -1 : 1;
  }
  auto method = methods_.find({path, interface, member});
  if (method == methods_.end()) return 0;  // sd-bus answers UnknownMethod
  sd_bus_message_new_method_return(m, &raw);
  SdBus::Message reply(raw);
  if (method->second(m, reply.get()) < 0) return -1;
  return sd_bus_send(nullptr, reply.get(), nullptr) < 0 ? -1 : 1;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied at once, because the setenv below may invalidate the pointer. old_ stays empty if the
  // variable was unset, and the destructor then removes it instead of leaving an empty string.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace kavri::test
