// A private message bus for one test, and small services on it that stand in
// for logind and the desktop's idle monitor. Nothing here touches the
// machine's own buses.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "DeviceWatch/PollLoop.hpp"
#include "SystemKit/SdBus.hpp"

namespace kavri::test {

// dbus-daemon with a session configuration, started for the test and ended
// with it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A service that owns a well-known name and answers on a thread of its own.
class FakeBusService {
 public:
  // Appends the reply's arguments (or, for a property, the variant's
  // contents after `signature`) to the message.
  using Append = std::function<int(sd_bus_message*)>;
  // Reads the call's arguments and appends the reply's.
  using Method = std::function<int(sd_bus_message* call, sd_bus_message* reply)>;

  FakeBusService(const std::string& address, std::string name);
  ~FakeBusService();
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // Register before start().
  void onMethod(const std::string& path, const std::string& interface, const std::string& member, Method method);
  void onProperty(const std::string& path, const std::string& interface, const std::string& property,
                  std::string signature, Append value);
  // Takes the name and serves; false when the bus cannot be reached.
  bool start();
  // Emits a signal from the service's thread and waits until it is sent.
  void emitSignal(const std::string& path, const std::string& interface, const std::string& member, Append args);

 private:
  static int dispatch(sd_bus_message* m, void* userdata, sd_bus_error* error);
  int answer(sd_bus_message* m);

  std::string address_;
  std::string name_;
  SdBus::Bus bus_;
  std::map<std::tuple<std::string, std::string, std::string>, Method> methods_;
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::string, Append>> properties_;
  std::map<std::string, SdBus::Slot> objects_;
  std::shared_ptr<PollLoop> loop_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kavri::test
