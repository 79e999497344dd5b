// SoftKey: a software FIDO2 security key that libfido2 reaches through its
// custom I/O hooks, so the real LibFido2Provider can be proven without
// hardware. It speaks CTAPHID in 64-byte reports (INIT, CBOR, CANCEL, PING,
// KEEPALIVE while it waits for a touch, ERROR) over any number of open
// handles, and answers CTAP2 through SoftAuthenticator.
//
// A test plugs keys in, hands softKeyAccess() to the provider, and then
// scripts what the user and the key do: when the touch comes (at once, after
// a delay, only when told, or never until the key gives up), which status a
// request is answered with, how long the hmac-secret output is, whether the
// link drops. Every request the key sees is recorded with a number from one
// test-wide sequence, so tests can check what was sent and in which order
// (also against marks of their own, see nextSequence).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FidoKit/FidoDeviceAccess.hpp"
#include "FidoKit/SoftKey/SoftAuthenticator.hpp"

namespace softkey {

// The next number of the sequence that orders every recorded event.
std::uint64_t nextSequence();

struct Event {
  std::uint64_t sequence = 0;
  std::string name;  // "open", "close", "INIT", "CANCEL" or a commandName()
};

// A scripted answer that replaces the key's own for one request.
struct Answer {
  std::uint8_t status = ctap::ok;
  bool dropLink = false;    // the transport fails as the request arrives
  bool afterTouch = false;  // the status comes only once the key was touched

  static Answer withStatus(std::uint8_t status) { return {status, false, false}; }
  static Answer withStatusAfterTouch(std::uint8_t status) { return {status, false, true}; }
  static Answer linkFailure() { return {ctap::ok, true, false}; }
};

class SoftKey : public std::enable_shared_from_this<SoftKey> {
 public:
  struct Settings {
    std::string product = "KAVRI Soft Key";  // empty: the key reports none
    bool listed = true;  // false: reachable by its path but absent from the listing
    std::optional<std::string> pin;
    AuthenticatorSettings authenticator;
  };

  static std::shared_ptr<SoftKey> plugIn(Settings settings);
  static std::shared_ptr<SoftKey> plugIn() { return plugIn(Settings{}); }
  ~SoftKey();
  SoftKey(const SoftKey&) = delete;
  SoftKey& operator=(const SoftKey&) = delete;

  const std::string& path() const { return path_; }
  const Settings& settings() const { return settings_; }
  // Gone from the listing; every open handle fails from now on.
  void unplug();

  // --- The user -----------------------------------------------------------
  // Each request that needs a touch is touched this long after it arrived
  // (the default, with no delay).
  void touchAutomatically(std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // Requests wait until touch() (or the presence time-out).
  void touchOnlyWhenTold();
  // Touches every request that waits now.
  void touch();
  // How long a request waits for a touch before the key answers
  // USER_ACTION_TIMEOUT (30 seconds by default).
  void setPresenceTimeout(std::chrono::milliseconds timeout);
  // Waits (up to `timeout`) until at least `requests` requests wait for a touch.
  bool waitUntilAwaitingTouch(std::size_t requests = 1,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // --- The key ------------------------------------------------------------
  // The (afterCalls + 1)-th next request of that kind gets `answer` instead.
  void script(Command command, Answer answer, int afterCalls = 0);
  void setHmacSecretOutput(HmacSecretOutput output);
  // A key that goes on waiting for the touch when it is sent a cancel.
  void ignoreCancel(bool ignore);
  void setPINRetries(int retries);
  void powerCycle();

  // --- What happened ------------------------------------------------------
  std::optional<std::string> pin() const;
  int pinRetries() const;
  bool holds(const Bytes& credentialID) const;
  std::size_t credentialCount() const;
  std::size_t openHandles() const;
  std::vector<Event> events() const;
  std::size_t count(std::string_view name) const;
  // The sequence number of the first event of that name after `after`, if any.
  std::optional<std::uint64_t> first(std::string_view name, std::uint64_t after = 0) const;

 private:
  friend class Channel;
  struct Scripted {
    Command command;
    int skip;
    Answer answer;
  };

  explicit SoftKey(Settings settings, std::string path);
  // All below: called with mutex_ held.
  void record(std::string name);
  std::optional<Answer> takeScript(Command command);
  bool presenceGiven(std::uint64_t touchesBefore, std::chrono::steady_clock::time_point arrived,
                     std::chrono::steady_clock::time_point now) const;
  std::optional<std::chrono::steady_clock::time_point> automaticTouchAt(
      std::chrono::steady_clock::time_point arrived) const;

  const Settings settings_;
  const std::string path_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool plugged_ = true;
  bool ignoreCancel_ = false;
  SoftAuthenticator authenticator_;
  std::uint32_t nextChannel_ = 1;
  std::optional<std::chrono::milliseconds> touchDelay_ = std::chrono::milliseconds(0);  // absent: only when told
  std::chrono::milliseconds presenceTimeout_ = std::chrono::seconds(30);
  std::uint64_t touches_ = 0;
  std::size_t awaitingTouch_ = 0;
  std::size_t openHandles_ = 0;
  std::list<Scripted> scripts_;
  std::vector<Event> events_;
};

// Lists the plugged-in, listed soft keys in plug-in order and reaches any
// plugged-in soft key by its path.
std::shared_ptr<const kavri::FidoDeviceAccess> softKeyAccess();
// Makes the listing itself fail (as when the HID bus cannot be read).
void setListingFails(bool fails);

}  // namespace softkey
