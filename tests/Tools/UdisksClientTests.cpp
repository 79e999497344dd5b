// What the disk-service client asks for, checked against a stand-in service
// on a private bus, and that a service which never answers fails the step
// within the client's time-out instead of hanging it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <tuple>
#include <map>
#include <mutex>

#include "DeviceWatch/FakeBus.hpp"
#include "DiskImageCore/service/UdisksClient.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {
namespace {

using namespace std::chrono_literals;
using Options = std::map<std::string, std::string>;

// The client is handed this bus name, so nothing here depends on the real service's name. The
// object paths and interfaces below are still those of UDisks2.
constexpr const char* kName = "org.example.StandInDisks";
constexpr const char* kLoop = "/org/freedesktop/UDisks2/block_devices/loop7";

// The a{sv} of a call, each value as text.
int readOptions(sd_bus_message* m, Options& out) {
  // The sd-bus calls return a negative errno on failure. That value is handed up, so a handler can
  // refuse a call whose options it could not read.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Entering an entry gives a positive number while entries are left, 0 at the end of the array
  // and a negative number on error. Both of the latter end the loop, so the error is sorted out
  // after it.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const char* type = nullptr;
    // For a variant, peeking gives the signature of the value inside as the contents. The branches
    // below need it because reading a variant takes the expected inner type.
    if ((r = sd_bus_message_peek_type(m, nullptr, &type)) < 0) return r;
    std::string value;
    if (std::string(type) == "t") {
      std::uint64_t t = 0;
      r = sd_bus_message_read(m, "v", "t", &t);
      value = std::to_string(t);
    } else if (std::string(type) == "b") {
      // sd-bus stores a D-Bus boolean through a pointer to int, so a C++ bool here would be
      // overwritten past its end.
      int b = 0;
      r = sd_bus_message_read(m, "v", "b", &b);
      value = b ? "true" : "false";
    } else if (std::string(type) == "s") {
      const char* s = nullptr;
      r = sd_bus_message_read(m, "v", "s", &s);
      value = s;
    } else {
      r = sd_bus_message_skip(m, "v");
      // An option of another type is kept as a marker, such as "?u" for a 32-bit number. It then
      // shows up as a difference when the maps are compared.
      value = std::string("?") + type;
    }
    if (r < 0) return r;
    out[key] = value;
    // The entry must be left before the next one can be entered.
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  // Tells an error from the plain end of the array, where r is 0.
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Runs the client against a fake service in this process. Handlers turn the options of a call into
// text and store them under the method's name; a test makes a client call, then compares what
// call() returns with the whole expected map, so an unexpected extra option fails as much as a
// missing one. The test's thread blocks in the client while the handlers answer, hence the mutex
// and the atomics. The atomics steer the handlers (takenFirst_, fileSystemShown_,
// showWhileLooking_) or count their calls (loopSetups_, looks_).
class UdisksClientCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    // A later call of the same method replaces the earlier one, so a test has to look at a call's
    // options before it makes the next. The handlers copy this lambda, as it ends with SetUp.
    const auto record = [this](const std::string& method, const Options& options) {
      std::lock_guard lock(mutex_);
      calls_[method] = options;
    };
    service_.onMethod("/org/freedesktop/UDisks2/Manager", "org.freedesktop.UDisks2.Manager", "LoopSetup",
                      [this, record](sd_bus_message* call, sd_bus_message* reply) {
                        // The descriptor read with "h" still belongs to the message, so the
                        // handler does not close it.
                        int fd = -1;
                        int r = sd_bus_message_read(call, "h", &fd);
                        // A descriptor gets a new number when it crosses the bus. The inode number
                        // is what shows that the service received the file the caller had opened.
                        struct stat st {};
                        if (r < 0 || ::fstat(fd, &st) != 0) return -1;
                        Options options;
                        if ((r = readOptions(call, options)) < 0) return r;
                        options["inode"] = std::to_string(st.st_ino);
                        record("LoopSetup", options);
                        // Counted before the refusal below, so refused attempts are in the number
                        // too.
                        ++loopSetups_;
                        // What the service's loop library says when another
                        // program took the loop it found free.
                        if (takenFirst_ > 0 && takenFirst_-- > 0)
                          return sd_bus_reply_method_errorf(
                              call, "org.freedesktop.UDisks2.Error.Failed",
                              "Error setting up loop device for /proc/self/exe: Failed to associate the loop device "
                              "with the file: Device or resource busy");
                        return sd_bus_message_append(reply, "o", kLoop);
                      });
    service_.onProperty(kLoop, "org.freedesktop.UDisks2.Block", "Device", "ay", [](sd_bus_message* reply) {
      // UDisks2 gives paths as byte arrays with their closing zero. sizeof includes it: 10
      // characters and the zero make 11 bytes.
      static const char device[] = "/dev/loop7";
      return sd_bus_message_append_array(reply, 'y', device, sizeof device);
    });
    service_.onMethod(kLoop, "org.freedesktop.UDisks2.Block", "Format",
                      [record](sd_bus_message* call, sd_bus_message*) {
                        const char* type = nullptr;
                        int r = sd_bus_message_read(call, "s", &type);
                        Options options;
                        if (r < 0 || (r = readOptions(call, options)) < 0) return -1;
                        // The type is an argument of its own in the call, not an option. It joins
                        // the map under a key so that one comparison covers both.
                        options["type"] = type;
                        record("Format", options);
                        return 0;
                      });
    service_.onMethod(kLoop, "org.freedesktop.UDisks2.Filesystem", "Mount",
                      [record](sd_bus_message* call, sd_bus_message* reply) {
                        Options options;
                        if (readOptions(call, options) < 0) return -1;
                        record("Mount", options);
                        return sd_bus_message_append(reply, "s", "/media/someone/KAVRI1");
                      });
    // Calls that take options only and return nothing.
    for (const auto& [interface, member] : {std::pair{"org.freedesktop.UDisks2.Filesystem", "Unmount"},
                                            std::pair{"org.freedesktop.UDisks2.Loop", "Delete"}}) {
      // Both names are pointers to string literals, so copies of them stay valid after the loop
      // that registers the handlers.
      service_.onMethod(kLoop, interface, member, [record, member](sd_bus_message* call, sd_bus_message*) {
        Options options;
        if (readOptions(call, options) < 0) return -1;
        record(member, options);
        return 0;
      });
    }
    // A loop's file system shows once the service has seen udev's probe.
    service_.onMethod(kLoop, "org.freedesktop.DBus.Properties", "GetAll",
                      [this](sd_bus_message* call, sd_bus_message* reply) {
                        const char* interface = nullptr;
                        if (sd_bus_message_read(call, "s", &interface) < 0) return -1;
                        ++looks_;
                        // The exchange makes this a one-time event: the first look takes the flag
                        // down and the following ones go the normal way.
                        if (showWhileLooking_.exchange(false)) {
                          // The probe lands as this look is answered: the
                          // service tells of it before its answer leaves.
                          sd_bus* bus = sd_bus_message_get_bus(call);
                          sd_bus_message* raw = nullptr;
                          if (sd_bus_message_new_signal(bus, &raw, kLoop, "org.freedesktop.DBus.Properties",
                                                        "PropertiesChanged") < 0)
                            return -1;
                          SdBus::Message changed(raw);
                          // The signature reads: the interface whose properties changed, one
                          // changed property with its value, and an empty list of invalidated
                          // ones.
                          sd_bus_message_append(changed.get(), "sa{sv}as", "org.freedesktop.UDisks2.Block", 1,
                                                "IdUsage", "s", "filesystem", 0);
                          sd_bus_send(bus, changed.get(), nullptr);
                          fileSystemShown_ = true;
                          // This look still fails although the file system is now shown. The
                          // client can learn of it from the signal alone, and its next look
                          // succeeds.
                          return -1;
                        }
                        if (std::string(interface) != "org.freedesktop.UDisks2.Filesystem" || !fileSystemShown_)
                          return -1;
                        // The property map is empty: that the call succeeds is enough to show that
                        // the interface is there.
                        return sd_bus_message_append(reply, "a{sv}", 0);
                      });
    ASSERT_TRUE(service_.start());
  }

  // Every call opens a new connection with the client's normal time-out, so no state of one client
  // reaches the next.
  UdisksClient client() { return UdisksClient(SdBus::openAddress(bus_.address()), kName, kUdisksCallTimeout); }

  // Returns a copy made under the lock. A method that was not called gives an empty map, which
  // matches none of the expected ones.
  Options call(const std::string& method) {
    std::lock_guard lock(mutex_);
    return calls_[method];
  }

  // Members are built in the order they are declared, and service_ takes its address from bus_, so
  // bus_ has to stand before it.
  test::PrivateBus bus_;
  test::FakeBusService service_{bus_.address(), kName};
  std::mutex mutex_;
  std::map<std::string, Options> calls_;
  std::atomic<int> takenFirst_{0};
  std::atomic<int> loopSetups_{0};
  std::atomic<bool> fileSystemShown_{false};
  std::atomic<bool> showWhileLooking_{false};
  std::atomic<int> looks_{0};
};

TEST_F(UdisksClientCalls, ALoopCoversTheRangeOfTheCallersOpenFileWithoutPartitions) {
  UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  struct Case {
    LoopRange range;
    Options expected;
  };
  // The first range starts at 1 MiB, is 124 MiB long and is writable. The second differs in all
  // three values, so a fixed or swapped value would show.
  const Case cases[] = {
      {{1048576, 130023424, false},
       {{"offset", "1048576"}, {"size", "130023424"}, {"read-only", "false"}}},
      {{4096, 8192, true}, {{"offset", "4096"}, {"size", "8192"}, {"read-only", "true"}}},
  };
  for (const auto& c : cases) {
    auto udisks = client();
    EXPECT_EQ(udisks.loopSetup(fd.get(), c.range), kLoop);
    Options expected = c.expected;
    // These options do not depend on the range: no partition scan on the loop, and no password
    // prompt from the service.
    expected["no-part-scan"] = "true";
    expected["auth.no_user_interaction"] = "true";
    expected["inode"] = std::to_string(st.st_ino);
    EXPECT_EQ(call("LoopSetup"), expected);
  }
  EXPECT_EQ(client().deviceOf(kLoop), "/dev/loop7");
}

TEST_F(UdisksClientCalls, ALoopSetupThatLostItsFreeLoopToAnotherProgramIsAskedAgainAFewTimes) {
  UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  // The first two requests are refused and the third gets the loop, which makes the three setups
  // expected below.
  takenFirst_ = 2;
  EXPECT_EQ(client().loopSetup(fd.get(), {0, 4096, true}), kLoop);
  EXPECT_EQ(loopSetups_, 3);

  // A service that loses every race is not asked for ever.
  takenFirst_ = 1000;
  // Set back so that the bounds below count the requests of this second call alone.
  loopSetups_ = 0;
  try {
    client().loopSetup(fd.get(), {0, 4096, true});
    FAIL() << "the call returned";
  } catch (const UdisksError& e) {
    // The service's own error is a general "Failed". The client has to turn it into the kind that
    // tells the caller no loop device could be had.
    EXPECT_EQ(e.kind(), ErrorKind::noLoopDevice) << e.what();
    EXPECT_NE(std::string(e.what()).find("no free loop device"), std::string::npos) << e.what();
  }
  // More than one request shows that it did try again. The upper bound leaves the exact number of
  // tries to the client.
  EXPECT_GT(loopSetups_, 1);
  EXPECT_LE(loopSetups_, 10);
}

TEST_F(UdisksClientCalls, FormattingAsksForBtrfsWithTheLabelAndTheCallerAsOwnerWithoutADiscardPass) {
  client().formatBtrfs(kLoop, "KAVRI");
  // The map is compared whole, so a dropped "no-discard" or an added option fails the test.
  const Options expected{{"type", "btrfs"},
                         {"label", "KAVRI"},
                         {"take-ownership", "true"},
                         {"no-discard", "true"},
                         {"auth.no_user_interaction", "true"}};
  EXPECT_EQ(call("Format"), expected);
}

TEST_F(UdisksClientCalls, MountsAreNosuidNodevAndReadOnlyOnesMaySkipTheLogReplay) {
  struct Case {
    MountMode mode;
    const char* options;
  };
  // The first flag adds "ro" and the second the skipped log replay. The second is tried together
  // with the first only, as btrfs accepts nologreplay on read-only mounts alone.
  const Case cases[] = {
      {{false, false}, "nosuid,nodev"},
      {{true, false}, "nosuid,nodev,ro"},
      {{true, true}, "nosuid,nodev,ro,rescue=nologreplay"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client().mount(kLoop, c.mode), "/media/someone/KAVRI1");
    const Options expected{{"options", c.options}, {"auth.no_user_interaction", "true"}};
    EXPECT_EQ(call("Mount"), expected) << c.options;
  }
}

TEST_F(UdisksClientCalls, UnmountForcesOnlyWhenAskedAndDeleteTakesNoOptions) {
  for (const bool force : {false, true}) {
    client().unmount(kLoop, force);
    // An unforced unmount is expected to send "force" as an explicit false, not to leave it out.
    const Options expected{{"force", force ? "true" : "false"}, {"auth.no_user_interaction", "true"}};
    EXPECT_EQ(call("Unmount"), expected);
  }
  client().deleteLoop(kLoop);
  // The one entry is the flag against password prompts, which goes with the other calls too.
  const Options expected{{"auth.no_user_interaction", "true"}};
  EXPECT_EQ(call("Delete"), expected);
}

TEST_F(UdisksClientCalls, ANewLoopsFileSystemIsAwaitedUntilTheServiceSaysItShowsAndNoLonger) {
  constexpr const char* fileSystem = "org.freedesktop.UDisks2.Filesystem";
  // What the service says once it has seen udev's probe: the object manager
  // adds the interface, or the block's properties change with it.
  const std::pair<const char*, std::function<void()>> showings[] = {
      {"InterfacesAdded",
       [&] {
         // This signal comes from the object manager's path and names the loop in its first
         // argument. The other one below is sent from the loop's own path, so the client has to
         // listen for both.
         service_.emitSignal("/org/freedesktop/UDisks2", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                             [](sd_bus_message* m) {
                               return sd_bus_message_append(m, "oa{sa{sv}}", kLoop, 1,
                                                            "org.freedesktop.UDisks2.Filesystem", 0);
                             });
       }},
      {"PropertiesChanged",
       [&] {
         service_.emitSignal(kLoop, "org.freedesktop.DBus.Properties", "PropertiesChanged", [](sd_bus_message* m) {
           return sd_bus_message_append(m, "sa{sv}as", "org.freedesktop.UDisks2.Block", 1, "IdUsage", "s",
                                        "filesystem", 0);
         });
       }},
  };
  for (const auto& [signal, show] : showings) {
    // Both are reset before the wait starts. Otherwise the second round would find the file system
    // shown by the first, and would end without any signal.
    fileSystemShown_ = false;
    looks_ = 0;
    // Far beyond any test's run: only the service's word ends the wait.
    auto waiting = std::async(std::launch::async, [&] { return client().waitForInterface(kLoop, fileSystem, 3600s); });
    // Holds the signal back until the client has begun to look. It also stops if the wait has
    // already ended, so a client that returns too early cannot hang the test.
    while (looks_ == 0 && waiting.wait_for(10ms) == std::future_status::timeout) {
    }
    // The flag goes up before the signal is sent, because a client that looks again on the signal
    // must find the interface there.
    fileSystemShown_ = true;
    show();
    // Two minutes are plenty for a signal and far less than the hour the client would wait, so a
    // missed signal fails here.
    ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready) << "a wait went on past " << signal;
    EXPECT_TRUE(waiting.get()) << signal;
  }

  // Shown as the service answered a look that missed it: its word came in
  // with that answer, and is not waited for again.
  fileSystemShown_ = false;
  looks_ = 0;
  // Raised while fileSystemShown_ is down, so the first look is the one that misses and sends the
  // signal.
  showWhileLooking_ = true;
  {
    auto waiting = std::async(std::launch::async, [&] { return client().waitForInterface(kLoop, fileSystem, 3600s); });
    ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready) << "the word that came with the answer was missed";
    EXPECT_TRUE(waiting.get());
    // The first look missed and the second followed from the signal that arrived with its answer.
    EXPECT_EQ(looks_, 2);
  }

  // Shown already: one look.
  looks_ = 0;
  // The flag is still up from the look above, so no signal is needed.
  EXPECT_TRUE(client().waitForInterface(kLoop, fileSystem, 3600s));
  EXPECT_EQ(looks_, 1);
  // Never shown: the wait gives up at its bound, false.
  fileSystemShown_ = false;
  // No signal comes this time, so the short bound is what ends the wait.
  EXPECT_FALSE(client().waitForInterface(kLoop, fileSystem, 300ms));
}

TEST(UdisksClient, AServiceThatNeverAnswersFailsTheStepAtTheTimeOut) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Owns the name and never reads another message.
  auto silent = SdBus::openAddress(bus.address());
  ASSERT_TRUE(silent);
  // With an owner for the name the bus delivers the call and waits for an answer. Without one it
  // would refuse the call at once, and no time-out would be seen.
  ASSERT_GE(sd_bus_request_name(silent.get(), kName, 0), 0);

  // The connection's own bound set far away: only the client's may end it.
  auto connection = SdBus::openAddress(bus.address());
  ASSERT_TRUE(connection);
  // The bound is in microseconds, so this is 600 seconds. It is set before the connection moves
  // into the client, and a client that relied on it would overrun the 60 seconds allowed below.
  sd_bus_set_method_call_timeout(connection.get(), std::uint64_t{600} * 1000 * 1000);
  UdisksClient udisks(std::move(connection), kName, 300ms);
  const auto started = std::chrono::steady_clock::now();
  try {
    udisks.unmount(kLoop, true);
    FAIL() << "the call returned";
  } catch (const UdisksError& e) {
    EXPECT_TRUE(e.timedOut()) << e.name();
    EXPECT_FALSE(e.notAuthorized());
    EXPECT_NE(std::string(e.what()).find("Unmount"), std::string::npos) << e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  // A little under the client's 300 ms, to allow for rounding of the timers. A call that failed at
  // once would still be caught.
  EXPECT_GE(waited, 250ms);
  // Generous for a loaded machine.
  EXPECT_LT(waited, 60s);
}

// Fault: a frozen service held a lock or an unlock for its whole bound with
// no word. Once a call has waited a while the tool says so, once, with how
// long at most it still waits.
TEST(UdisksClient, ACallTheServiceKeepsWaitingIsToldOnceWithTheTimeLeft) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto silent = SdBus::openAddress(bus.address());
  ASSERT_TRUE(silent);
  ASSERT_GE(sd_bus_request_name(silent.get(), kName, 0), 0);
  auto connection = SdBus::openAddress(bus.address());
  ASSERT_TRUE(connection);
  sd_bus_set_method_call_timeout(connection.get(), std::uint64_t{600} * 1000 * 1000);
  // With word due after 100 ms of a 1500 ms bound, about 1400 ms are left. That is told as 2
  // seconds, so the rest is rounded up.
  UdisksClient udisks(std::move(connection), kName, 1500ms);
  std::vector<int> told;
  udisks.tellSlowCalls(100ms, [&told](int secondsLeft) { told.push_back(secondsLeft); });
  // Both an unmount and a loop setup must give word. Descriptor 0 is merely something to pass
  // along, as nobody answers the call.
  for (const auto& step : {std::function<void()>([&] { udisks.unmount(kLoop, true); }),
                           std::function<void()>([&] { udisks.loopSetup(0, LoopRange{0, 4096, true}); })}) {
    // Emptied before each step, so the single entry expected below proves one message per call,
    // and that the second call gets its own.
    told.clear();
    EXPECT_THROW(step(), UdisksError);
    EXPECT_EQ(told, std::vector<int>{2});
  }
}

TEST(UdisksClient, AMissingServiceFailsAtOnceAndIsNoTimeOut) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  UdisksClient udisks(SdBus::openAddress(bus.address()), kName, 60s);
  try {
    udisks.deleteLoop(kLoop);
    FAIL() << "the call returned";
  } catch (const UdisksError& e) {
    EXPECT_FALSE(e.timedOut()) << e.name();
    // This name comes from the bus itself, which refuses a call to a name without an owner. The
    // text for the user says it in plain words instead.
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_EQ(e.kind(), ErrorKind::serviceMissing);
    EXPECT_TRUE(e.serviceGone());
    EXPECT_NE(std::string(e.what()).find("the disk service (udisksd) is not running"), std::string::npos) << e.what();
  }
}

TEST(UdisksClient, AServiceThatEndsWithTheCallInHandIsSaidToHaveStopped) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto service = SdBus::openAddress(bus.address());
  ASSERT_TRUE(service);
  ASSERT_GE(sd_bus_request_name(service.get(), kName, 0), 0);

  // The client blocks in its call, so it runs on a thread of its own while this one plays the
  // service. Its outcome comes back as a tuple for the checks at the end.
  auto asking = std::async(std::launch::async, [&] {
    UdisksClient udisks(SdBus::openAddress(bus.address()), kName, 600s);
    try {
      udisks.mount(kLoop, {});
    } catch (const UdisksError& e) {
      return std::make_tuple(e.kind(), e.serviceGone(), std::string(e.what()));
    }
    // Reached only if mount() returns. The kind differs from the expected one, so the checks below
    // fail with this text.
    return std::make_tuple(ErrorKind::usage, false, std::string("the call returned"));
  });
  // The service takes the call and ends without answering it.
  for (bool received = false; !received;) {
    sd_bus_message* raw = nullptr;
    // Handles one step of the connection's work. raw stays null when there is no message to hand
    // out.
    ASSERT_GE(sd_bus_process(service.get(), &raw), 0);
    SdBus::Message message(raw);
    received = message && sd_bus_message_is_method_call(message.get(), nullptr, "Mount");
    if (!message) {
      // Waits only when no message was handed out, since more may already be queued. There is no
      // time limit here.
      ASSERT_GE(sd_bus_wait(service.get(), UINT64_MAX), 0);
    }
  }
  // Closing the connection gives up the name while the call is open. That is how the client can
  // tell a stopped service from a slow one.
  service.reset();

  ASSERT_EQ(asking.wait_for(60s), std::future_status::ready) << "the client still waits for a service that is gone";
  const auto [kind, gone, text] = asking.get();
  EXPECT_EQ(kind, ErrorKind::serviceStopped) << text;
  EXPECT_TRUE(gone);
  EXPECT_NE(text.find("Mount: the disk service stopped"), std::string::npos) << text;
}

// A connection on the bus that owns the service's name, and reads nothing
// unless the test does; null when it cannot be had.
SdBus::Bus standInService(const test::PrivateBus& bus) {
  // Gives null on failure because the ASSERT macros cannot be used in a function that returns a
  // value. The callers assert on the result.
  auto service = SdBus::openAddress(bus.address());
  if (!service || sd_bus_request_name(service.get(), kName, 0) < 0) return nullptr;
  return service;
}

// The next method call the service's connection receives, by name.
SdBus::Message receiveCall(sd_bus* service, const char* member) {
  // Other messages, such as the bus's own signals, are dropped on the way. The loop has no time
  // limit and gives null only when the connection fails.
  for (;;) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_process(service, &raw) < 0) return nullptr;
    SdBus::Message message(raw);
    if (message && sd_bus_message_is_method_call(message.get(), nullptr, member)) return message;
    if (!message && sd_bus_wait(service, UINT64_MAX) < 0) return nullptr;
  }
}

TEST(UdisksClient, ALoopSetupAnsweredPastItsBoundIsStillHeardForItsUndoing) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  const auto service = standInService(bus);
  ASSERT_TRUE(service);

  // Tells the service's side when the client's call has ended, so that the answer is sent after
  // the time-out and not by chance before it.
  std::promise<void> gaveUp;
  auto asking = std::async(std::launch::async, [&] {
    UdisksClient udisks(SdBus::openAddress(bus.address()), kName, 300ms);
    UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    bool timedOut = false;
    try {
      udisks.loopSetup(fd.get(), {0, 4096, true});
    } catch (const UdisksError& e) {
      timedOut = e.timedOut();
    }
    gaveUp.set_value();
    // Asked of the same client, whose connection is still open, as the late answer can arrive
    // there alone.
    return std::make_pair(timedOut, udisks.awaitLateAnswer(600s));
  });
  // The service takes the call up and answers only once the client has
  // given up on it, as a stalled one that resumes does.
  const auto call = receiveCall(service.get(), "LoopSetup");
  ASSERT_TRUE(call);
  // Without this wait the answer could come within the 300 ms, and the call would simply succeed.
  ASSERT_EQ(gaveUp.get_future().wait_for(60s), std::future_status::ready) << "the call never timed out";
  ASSERT_GE(sd_bus_reply_method_return(call.get(), "o", kLoop), 0);
  // A reply may still sit in the connection's queue, and nothing processes this connection
  // afterwards, so it is pushed out here.
  ASSERT_GE(sd_bus_flush(service.get()), 0);

  ASSERT_EQ(asking.wait_for(60s), std::future_status::ready) << "the late answer was not heard";
  const auto [timedOut, heard] = asking.get();
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(heard);
}

TEST(UdisksClient, ALateAnswerIsWaitedForOnlyWithinTheLimitAndNotAtAllWhenNoneIsDue) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Takes the call and never answers it.
  const auto silent = standInService(bus);
  ASSERT_TRUE(silent);

  UdisksClient udisks(SdBus::openAddress(bus.address()), kName, 200ms);
  // With no answer outstanding the result is true without a wait, though the limit is ten minutes.
  EXPECT_TRUE(udisks.awaitLateAnswer(600s)) << "nothing was asked";
  UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  EXPECT_THROW(udisks.loopSetup(fd.get(), {0, 4096, true}), UdisksError);
  // The setup timed out with its answer still due, and the silent service sends none, so the limit
  // passes and the result is false.
  EXPECT_FALSE(udisks.awaitLateAnswer(200ms));
  // Given up on once: not waited for again.
  EXPECT_TRUE(udisks.awaitLateAnswer(600s));
}

TEST(UdisksClient, WaitingForTheServiceEndsWhenItStarts) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  UdisksClient absent(SdBus::openAddress(bus.address()), kName, 60s);
  // Nobody owns the name yet, so the wait runs to its limit.
  EXPECT_FALSE(absent.waitForService(200ms));

  auto waiting = std::async(std::launch::async, [&] {
    UdisksClient udisks(SdBus::openAddress(bus.address()), kName, 60s);
    return udisks.waitForService(600s);
  });
  auto service = SdBus::openAddress(bus.address());
  ASSERT_TRUE(service);
  // Taking the name is what counts as the start. It may happen before or after the other thread
  // begins to wait, and the client has to notice it in both cases.
  ASSERT_GE(sd_bus_request_name(service.get(), kName, 0), 0);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << "the wait did not see the service start";
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace kavri::diskimage
