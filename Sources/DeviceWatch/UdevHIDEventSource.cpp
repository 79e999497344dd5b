// The hidraw devices of the system through libudev: an enumeration of what is
// plugged in, then the udev monitor's add and remove events, on a poll loop
// of the source's own.
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "DeviceWatch/HIDDeviceAttributes.hpp"
#include "DeviceWatch/HIDEventSource.hpp"
#include "DeviceWatch/HIDReportDescriptor.hpp"
#include "DeviceWatch/PollLoop.hpp"
#include "FenwardenCore/Log.hpp"

namespace kavri {

namespace {

struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevFree>;

std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The HID device under a hidraw node; the child owns the parent it returns.
udev_device* hidParent(udev_device* hidraw) {
  return udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
}

bool isSecurityKey(udev_device* hidraw) {
  udev_device* hid = hidParent(hidraw);
  const char* sys = hid ? udev_device_get_syspath(hid) : nullptr;
  return sys && HIDReportDescriptor::declaresFido(readFile(std::string(sys) + "/report_descriptor"));
}

HIDDeviceInfo describe(udev_device* hidraw) {
  HIDDeviceAttributes a;
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device")) {
    a.product = text(udev_device_get_sysattr_value(usb, "product"));
    a.idVendor = text(udev_device_get_sysattr_value(usb, "idVendor"));
    a.idProduct = text(udev_device_get_sysattr_value(usb, "idProduct"));
    a.locationPath = text(udev_device_get_devpath(usb));
  } else if (udev_device* hid = hidParent(hidraw)) {
    a.locationPath = text(udev_device_get_devpath(hid));
  }
  return a.info();
}

// Everything the loop's thread touches; only that thread touches it.
struct UdevWatch {
  UdevPtr<udev> context;
  UdevPtr<udev_monitor> monitor;
  HIDEventSource::Sink sink;

  void inserted(udev_device* dev) const {
    const char* path = udev_device_get_syspath(dev);
    if (path && isSecurityKey(dev)) sink({HIDEventSource::Change::Kind::inserted, path, describe(dev)});
  }

  void enumerate() const {
    UdevPtr<udev_enumerate> en(udev_enumerate_new(context.get()));
    if (!en) return;
    udev_enumerate_add_match_subsystem(en.get(), "hidraw");
    udev_enumerate_scan_devices(en.get());
    for (udev_list_entry* e = udev_enumerate_get_list_entry(en.get()); e; e = udev_list_entry_get_next(e)) {
      if (UdevPtr<udev_device> dev{udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(e))}) {
        inserted(dev.get());
      }
    }
  }

  void receive() const {
    UdevPtr<udev_device> dev(udev_monitor_receive_device(monitor.get()));
    if (!dev) return;
    const char* action = udev_device_get_action(dev.get());
    const char* path = udev_device_get_syspath(dev.get());
    if (!action || !path) return;
    if (std::strcmp(action, "add") == 0) {
      inserted(dev.get());
    } else if (std::strcmp(action, "remove") == 0) {
      sink({HIDEventSource::Change::Kind::removed, path, {}});
    }
  }
};

class UdevHIDEventSource final : public HIDEventSource {
 public:
  ~UdevHIDEventSource() override { stop(); }

  void start(Sink sink) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (loop_ || stopped_) return;
    auto watch = std::make_shared<UdevWatch>();
    watch->context.reset(udev_new());
    watch->sink = std::move(sink);
    if (!watch->context) {
      Log::process("[KAVRI] security-key watcher: udev is not available");
      return;
    }
    // Monitor first, then enumerate, so no key plugged in between is missed;
    // a key seen twice is debounced by the watcher.
    // Without a udev daemon (a container, say) no "udev" events ever come;
    // the kernel's own events say the same, only before udev's rules ran.
    const char* events = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    watch->monitor.reset(udev_monitor_new_from_netlink(watch->context.get(), events));
    if (watch->monitor) {
      udev_monitor_filter_add_match_subsystem_devtype(watch->monitor.get(), "hidraw", nullptr);
      if (udev_monitor_enable_receiving(watch->monitor.get()) < 0) watch->monitor.reset();
    }
    if (!watch->monitor) Log::process("[KAVRI] security-key watcher: no udev monitor; new keys will not be noticed");
    loop_ = PollLoop::create(
        [watch] {
          return PollLoop::Wait{watch->monitor ? udev_monitor_get_fd(watch->monitor.get()) : -1, POLLIN, {}};
        },
        [watch](short) { watch->receive(); });
    loop_->post([watch] { watch->enumerate(); });
    loop_->start("DeviceWatch");
  }

  void stop() override {
    std::shared_ptr<PollLoop> loop;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopped_ = true;
      loop = std::move(loop_);
    }
    if (loop) loop->stop();
  }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<PollLoop> loop_;
};

}  // namespace

std::unique_ptr<HIDEventSource> makeUdevHIDEventSource() { return std::make_unique<UdevHIDEventSource>(); }

}  // namespace kavri
