/*
 * Simulates plugged-in security keys from device listing down to single HID reports. libfido2
 * opens a key by path through the I/O hooks; each write adds a report to a half-received request,
 * and a complete request is either answered into an outgoing queue or parked until a touch. Reads
 * drain that queue and, when it is empty, move the parked request on: touch, cancel, time-out and
 * keepalive take effect inside a read, so a parked request stands still while nobody reads.
 * Handles on one key share its mutex, condition variable and touch counter. A global registry
 * refers to keys weakly, so a key lives as long as a test or an open handle owns it.
 */
#include "FidoKit/SoftKey/SoftKey.hpp"

#include <fido.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>

namespace softkey {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Report = std::array<std::uint8_t, 64>;
using ChannelID = std::array<std::uint8_t, 4>;

// CTAPHID commands and what this key says about itself.
constexpr std::uint8_t hidPing = 0x01;
constexpr std::uint8_t hidInit = 0x06;
constexpr std::uint8_t hidWink = 0x08;
constexpr std::uint8_t hidCbor = 0x10;
constexpr std::uint8_t hidCancel = 0x11;
constexpr std::uint8_t hidKeepalive = 0x3B;
constexpr std::uint8_t hidError = 0x3F;
constexpr std::uint8_t hidErrorInvalidCommand = 0x01;
constexpr std::uint8_t keepaliveUserPresenceNeeded = 0x02;
constexpr std::uint8_t capabilityWink = 0x01;
constexpr std::uint8_t capabilityCbor = 0x04;
// Announces that the older MSG command is not supported, which fits dispatch answering it with an
// error.
constexpr std::uint8_t capabilityNoMsg = 0x08;

// An initialization report spends 7 bytes on channel (4), command (1) and length (2), a
// continuation 5 on channel and sequence number. A 100-byte message thus travels as 57 + 43 bytes.
constexpr std::size_t initData = 64 - 7;
constexpr std::size_t contData = 64 - 5;
constexpr auto keepaliveEvery = std::chrono::milliseconds(100);

std::atomic<std::uint64_t>& sequence() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Its mutex is never held together with a key's mutex here; keep it so, or opening and unplugging
// could deadlock.
struct Registry {
  std::mutex mutex;
  // Weak, so dropping the last owner removes the key from view; expired entries are swept at the
  // next plugIn or unplug.
  std::vector<std::weak_ptr<SoftKey>> keys;
  bool listingFails = false;
  // Counts keys ever plugged in and never goes down, so a path such as "softkey:2" is not used
  // twice.
  int plugged = 0;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Starts at 1, so first() with its default `after` of 0 can find the earliest event. Atomic
// because keys record under different mutexes.
std::uint64_t nextSequence() { return ++sequence(); }

// One open handle of a soft key: a CTAPHID channel with its half-received
// request, its queued reports and the one request that may wait for a touch.
// Every member is guarded by the key's mutex.
class Channel {
 public:
  // A new handle on a plugged-in key; null when it is unplugged.
  static Channel* open(std::shared_ptr<SoftKey> key);

  int write(const unsigned char* data, std::size_t length);
  int read(unsigned char* buffer, std::size_t length, int ms);
  void close();

 private:
  struct Message {
    ChannelID cid{};
    std::uint8_t command = 0;
    // Length announced by the first report; the message is complete once payload has grown to it.
    std::size_t expected = 0;
    // Sequence number the next continuation report must carry.
    std::uint8_t nextSequence = 0;
    Bytes payload;
  };
  struct Waiting {
    ChannelID cid{};
    std::function<Reply()> finish;
    SteadyClock::time_point arrived;
    SteadyClock::time_point giveUpAt;
    SteadyClock::time_point nextKeepalive;
    // The key's touch count when the request arrived; a touch made earlier does not satisfy it.
    std::uint64_t touchesBefore = 0;
    bool cancelled = false;
  };

  // False when the link is to fail instead.
  bool dispatch(Message message);
  void respondCbor(const ChannelID& cid, const Reply& reply);
  void queue(const ChannelID& cid, std::uint8_t command, ByteView payload);
  // Needs waiting_ to be set.
  void endWaiting(const Reply& reply);

  explicit Channel(std::shared_ptr<SoftKey> key) : key_(std::move(key)) {}

  // Keeps the key, and the mutex in it, alive while the handle is open.
  std::shared_ptr<SoftKey> key_;
  std::optional<Message> receiving_;
  std::deque<Report> outgoing_;
  std::optional<Waiting> waiting_;
  // Set by a scripted link failure; from then on reads and writes on this handle fail, while other
  // handles go on working.
  bool broken_ = false;
};

int Channel::write(const unsigned char* data, std::size_t length) {
  std::lock_guard<std::mutex> hold(key_->mutex_);
  if (!key_->plugged_ || broken_) return -1;
  // libfido2 writes report id 0 followed by one 64-byte report.
  if (length != 65 || data[0] != 0) return -1;
  const unsigned char* frame = data + 1;
  ChannelID cid;
  std::copy_n(frame, 4, cid.begin());

  if (frame[4] & 0x80) {
    const std::uint8_t command = frame[4] & 0x7F;
    // Big-endian length: bytes 0x01 0x2C announce 300 bytes.
    const std::size_t count = static_cast<std::size_t>(frame[5] << 8 | frame[6]);
    // Handled outside reassembly, so a cancel leaves a half-received message intact.
    if (command == hidCancel) {
      key_->record("CANCEL");
      if (waiting_ && waiting_->cid == cid && !key_->ignoreCancel_) {
        // Just a mark: the blocked read wakes up and queues the reply itself.
        waiting_->cancelled = true;
        key_->changed_.notify_all();
      }
      return static_cast<int>(length);
    }
    // Replaces a half-received message. Taking at most `count` bytes keeps the report's padding
    // out of a short payload.
    receiving_ = Message{cid, command, count, 0, Bytes(frame + 7, frame + 7 + std::min(count, initData))};
  } else {
    if (!receiving_ || receiving_->cid != cid || frame[4] != receiving_->nextSequence) {
      receiving_.reset();  // a stray continuation: dropped, as a real key would
      return static_cast<int>(length);
    }
    // Cannot underflow: the payload never exceeds expected, and a completed message is cleared at
    // once. With 100 expected and 57 received, 43 of the 59 bytes are taken.
    const std::size_t take = std::min(receiving_->expected - receiving_->payload.size(), contData);
    receiving_->payload.insert(receiving_->payload.end(), frame + 5, frame + 5 + take);
    ++receiving_->nextSequence;
  }
  // Also true straight after the first report when the message fits in it, including length 0.
  if (receiving_ && receiving_->payload.size() >= receiving_->expected) {
    Message complete = std::move(*receiving_);
    receiving_.reset();
    if (!dispatch(std::move(complete))) {
      broken_ = true;
      key_->changed_.notify_all();
      return -1;
    }
  }
  return static_cast<int>(length);
}

// Runs with the key's mutex held by write, so it must not take it again.
bool Channel::dispatch(Message message) {
  switch (message.command) {
    case hidInit: {
      key_->record("INIT");
      if (message.payload.size() != 8) return true;
      Bytes reply(message.payload);
      // The reply is the 8-byte nonce, the new channel number in big-endian order (the first is 00
      // 00 00 01) and 5 bytes about the key, 17 in all. It goes out on the channel the request
      // came from.
      const std::uint32_t channel = key_->nextChannel_++;
      for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<std::uint8_t>(channel >> shift));
      reply.insert(reply.end(), {2, 1, 0, 0, capabilityWink | capabilityCbor | capabilityNoMsg});
      queue(message.cid, hidInit, reply);
      return true;
    }
    case hidPing:
      queue(message.cid, hidPing, message.payload);
      return true;
    case hidWink:
      queue(message.cid, hidWink, {});
      return true;
    case hidCbor: break;
    default: {
      const std::uint8_t code = hidErrorInvalidCommand;
      queue(message.cid, hidError, ByteView(&code, 1));
      return true;
    }
  }

  if (message.payload.empty()) return true;
  const std::uint8_t ctapCommand = message.payload[0];
  const ByteView parameters = ByteView(message.payload).subspan(1);
  const Command command = identify(ctapCommand, parameters);
  // Recorded before scripts are looked up, so replaced and dropped requests show up in events() as
  // well.
  key_->record(commandName(command));
  Response response;
  // A scripted answer bypasses the authenticator, whose state stays as if the request had never
  // come.
  if (auto scripted = key_->takeScript(command)) {
    if (scripted->dropLink) return false;
    const Reply reply{scripted->status, {}};
    if (scripted->afterTouch) {
      // Captures the reply by value, because the function runs in a later read when this frame is
      // gone.
      response = AwaitPresence{[reply] { return reply; }};
    } else {
      response = reply;
    }
  } else {
    response = key_->authenticator_.handle(ctapCommand, parameters);
  }
  if (auto* reply = std::get_if<Reply>(&response)) {
    respondCbor(message.cid, *reply);
    return true;
  }
  // Both time limits count from this moment and are fixed now; a later setPresenceTimeout does not
  // move them.
  const auto now = SteadyClock::now();
  waiting_ = Waiting{message.cid,        std::get<AwaitPresence>(std::move(response)).finish,
                     now,                now + key_->presenceTimeout_,
                     now + keepaliveEvery, key_->touches_};
  ++key_->awaitingTouch_;
  // Wakes a read on this handle and a test blocked in waitUntilAwaitingTouch.
  key_->changed_.notify_all();
  return true;
}

// A CBOR answer is the status byte followed by the body, which is empty for refusals.
void Channel::respondCbor(const ChannelID& cid, const Reply& reply) {
  Bytes payload{reply.status};
  payload.insert(payload.end(), reply.body.begin(), reply.body.end());
  queue(cid, hidCbor, payload);
}

// Splits a payload into reports: 200 bytes become 57 + 59 + 59 + 25, the last three numbered 0 to
// 2. Unused bytes stay zero because each report is value-initialized.
void Channel::queue(const ChannelID& cid, std::uint8_t command, ByteView payload) {
  Report report{};
  std::copy(cid.begin(), cid.end(), report.begin());
  // The high bit tells an initialization report from a continuation, whose sequence number sits in
  // the same byte.
  report[4] = 0x80 | command;
  report[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  report[6] = static_cast<std::uint8_t>(payload.size());
  std::size_t sent = std::min(payload.size(), initData);
  std::copy_n(payload.begin(), sent, report.begin() + 7);
  outgoing_.push_back(report);
  for (std::uint8_t seq = 0; sent < payload.size(); ++seq) {
    Report more{};
    std::copy(cid.begin(), cid.end(), more.begin());
    more[4] = seq;
    const std::size_t take = std::min(payload.size() - sent, contData);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(sent), take, more.begin() + 5);
    sent += take;
    outgoing_.push_back(more);
  }
  key_->changed_.notify_all();
}

void Channel::endWaiting(const Reply& reply) {
  // Copied first, since the reset destroys the channel id the reply still needs.
  const ChannelID cid = waiting_->cid;
  waiting_.reset();
  --key_->awaitingTouch_;
  respondCbor(cid, reply);
}

// Returns 64 for one report, or -1 on failure or when the time is up. A negative ms waits without
// limit.
int Channel::read(unsigned char* buffer, std::size_t length, int ms) {
  std::unique_lock<std::mutex> hold(key_->mutex_);
  const auto deadline = ms < 0 ? SteadyClock::time_point::max() : SteadyClock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Tested before the queue, so reports still queued are lost once the key is unplugged or the
    // link has dropped.
    if (!key_->plugged_ || broken_) return -1;
    if (!outgoing_.empty()) {
      // Fails without popping, so the report is still there for a read with a large enough buffer.
      if (length < 64) return -1;
      std::copy(outgoing_.front().begin(), outgoing_.front().end(), buffer);
      outgoing_.pop_front();
      return 64;
    }
    const auto now = SteadyClock::now();
    auto wake = deadline;
    // The order sets priority: cancel beats touch, touch beats time-out, and time-out beats
    // keepalive. Each case queues a report and loops back to deliver it.
    if (waiting_) {
      if (waiting_->cancelled) {
        endWaiting(Reply{ctap::keepaliveCancel, {}});
        continue;
      }
      if (key_->presenceGiven(waiting_->touchesBefore, waiting_->arrived, now)) {
        // The answer is made under the key's lock, as every request is.
        endWaiting(waiting_->finish());
        continue;
      }
      if (now >= waiting_->giveUpAt) {
        endWaiting(Reply{ctap::userActionTimeout, {}});
        continue;
      }
      if (now >= waiting_->nextKeepalive) {
        // Counted from now, not from the missed due time, so a late reader gets one keepalive
        // instead of a burst.
        waiting_->nextKeepalive = now + keepaliveEvery;
        const std::uint8_t status = keepaliveUserPresenceNeeded;
        queue(waiting_->cid, hidKeepalive, ByteView(&status, 1));
        continue;
      }
      // Sleeps until the earliest thing that can happen. With a touch due after 250 ms, the first
      // wake is still the keepalive at 100 ms.
      wake = std::min({wake, waiting_->giveUpAt, waiting_->nextKeepalive});
      if (auto touchAt = key_->automaticTouchAt(waiting_->arrived)) wake = std::min(wake, *touchAt);
    }
    // Comes after the pending events, so a read with ms 0 still delivers what is already due.
    if (now >= deadline) return -1;  // nothing within the caller's time
    // Releases the mutex while asleep, letting write, touch and unplug in. A spurious wake just
    // runs the loop again.
    key_->changed_.wait_until(hold, wake);
  }
}

void Channel::close() {
  std::lock_guard<std::mutex> hold(key_->mutex_);
  if (waiting_) {
    // The request dies with the handle, as when a real key's link closes.
    waiting_.reset();
    // Balances the increment in dispatch; otherwise waitUntilAwaitingTouch would count a request
    // that no longer exists.
    --key_->awaitingTouch_;
  }
  --key_->openHandles_;
  key_->record("close");
  key_->changed_.notify_all();
}

// ---------------------------------------------------------------------------

SoftKey::SoftKey(Settings settings, std::string path)
    : settings_(std::move(settings)), path_(std::move(path)), authenticator_(settings_.authenticator) {
  // Installed directly, without a clientPIN exchange.
  if (settings_.pin) authenticator_.setPIN(Bytes(settings_.pin->begin(), settings_.pin->end()));
}

SoftKey::~SoftKey() = default;

std::shared_ptr<SoftKey> SoftKey::plugIn(Settings settings) {
  auto& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  // Uses new because the constructor is private and make_shared could not reach it.
  std::shared_ptr<SoftKey> key(new SoftKey(std::move(settings), "softkey:" + std::to_string(++r.plugged)));
  std::erase_if(r.keys, [](const auto& weak) { return weak.expired(); });
  r.keys.push_back(key);
  return key;
}

// Leaves the registry first, then fails the open handles. An open that found the key just before
// is covered too: Channel::open checks plugged_ under the key's mutex.
void SoftKey::unplug() {
  {
    auto& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    std::erase_if(r.keys, [this](const auto& weak) {
      auto key = weak.lock();
      return !key || key.get() == this;
    });
  }
  std::lock_guard<std::mutex> hold(mutex_);
  plugged_ = false;
  changed_.notify_all();
}

void SoftKey::record(std::string name) { events_.push_back({nextSequence(), std::move(name)}); }

// The first matching script with nothing left to skip answers and is used up; those passed on the
// way count down. With skips 1 and 0 queued for one command, the second script answers the first
// request and the first script the next.
std::optional<Answer> SoftKey::takeScript(Command command) {
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->command != command) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    Answer answer = it->answer;
    scripts_.erase(it);
    return answer;
  }
  return std::nullopt;
}

bool SoftKey::presenceGiven(std::uint64_t touchesBefore, SteadyClock::time_point arrived,
                            SteadyClock::time_point now) const {
  if (touches_ > touchesBefore) return true;
  const auto at = automaticTouchAt(arrived);
  return at && now >= *at;
}

std::optional<SteadyClock::time_point> SoftKey::automaticTouchAt(SteadyClock::time_point arrived) const {
  if (!touchDelay_) return std::nullopt;
  // Measured from arrival, so a request that has already waited longer than the delay is released
  // as soon as a read looks.
  return arrived + *touchDelay_;
}

void SoftKey::touchAutomatically(std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> hold(mutex_);
  touchDelay_ = after;
  changed_.notify_all();
}

void SoftKey::touchOnlyWhenTold() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Needs no notify: a reader woken at the old touch time rechecks and goes back to waiting.
  touchDelay_.reset();
}

void SoftKey::touch() {
  std::lock_guard<std::mutex> hold(mutex_);
  // One increment satisfies the waiting requests of all handles, since each compares against its
  // own earlier count.
  ++touches_;
  changed_.notify_all();
}

void SoftKey::setPresenceTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> hold(mutex_);
  presenceTimeout_ = timeout;
}

bool SoftKey::waitUntilAwaitingTouch(std::size_t requests, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mutex_);
  // Counts across the key's handles; false when the time runs out first.
  return changed_.wait_for(hold, timeout, [&] { return awaitingTouch_ >= requests; });
}

void SoftKey::script(Command command, Answer answer, int afterCalls) {
  std::lock_guard<std::mutex> hold(mutex_);
  scripts_.push_back({command, afterCalls, answer});
}

void SoftKey::setHmacSecretOutput(HmacSecretOutput output) {
  std::lock_guard<std::mutex> hold(mutex_);
  authenticator_.settings().hmacOutput = output;
}

void SoftKey::ignoreCancel(bool ignore) {
  std::lock_guard<std::mutex> hold(mutex_);
  ignoreCancel_ = ignore;
}

void SoftKey::setPINRetries(int retries) {
  std::lock_guard<std::mutex> hold(mutex_);
  authenticator_.setRetries(retries);
}

void SoftKey::powerCycle() {
  std::lock_guard<std::mutex> hold(mutex_);
  authenticator_.powerCycle();
}

std::optional<std::string> SoftKey::pin() const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto& pin = authenticator_.pin();
  if (!pin) return std::nullopt;
  return std::string(pin->begin(), pin->end());
}

int SoftKey::pinRetries() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return authenticator_.retries();
}

bool SoftKey::holds(const Bytes& credentialID) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return authenticator_.holds(credentialID);
}

std::size_t SoftKey::credentialCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return authenticator_.credentialCount();
}

std::size_t SoftKey::openHandles() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return openHandles_;
}

std::vector<Event> SoftKey::events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // A copy, so the caller can walk it while the key goes on recording.
  return events_;
}

std::size_t SoftKey::count(std::string_view name) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
}

std::optional<std::uint64_t> SoftKey::first(std::string_view name, std::uint64_t after) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const Event& e : events_) {
    // Strictly greater, so passing a returned number back in finds the next event of that name.
    if (e.name == name && e.sequence > after) return e.sequence;
  }
  return std::nullopt;
}

// --- libfido2's side ---------------------------------------------------------

Channel* Channel::open(std::shared_ptr<SoftKey> key) {
  std::lock_guard<std::mutex> hold(key->mutex_);
  if (!key->plugged_) return nullptr;
  ++key->openHandles_;
  key->record("open");
  // Ownership passes through libfido2 as a raw pointer and ends in ioClose.
  return new Channel(key);
}

namespace {

void* ioOpen(const char* path) {
  auto& r = registry();
  std::shared_ptr<SoftKey> key;
  {
    std::lock_guard<std::mutex> hold(r.mutex);
    // Ignores the listed setting, so unlisted keys open too. The key's mutex is taken after this
    // block, once the registry is released.
    for (const auto& weak : r.keys) {
      auto candidate = weak.lock();
      if (candidate && candidate->path() == path) key = candidate;
    }
  }
  return key ? Channel::open(std::move(key)) : nullptr;
}

void ioClose(void* handle) {
  auto* channel = static_cast<Channel*>(handle);
  // Must finish before the delete: its lock is on a mutex inside the key, and this channel may be
  // the key's last owner.
  channel->close();
  delete channel;
}

int ioRead(void* handle, unsigned char* buffer, std::size_t length, int ms) {
  return static_cast<Channel*>(handle)->read(buffer, length, ms);
}

int ioWrite(void* handle, const unsigned char* data, std::size_t length) {
  return static_cast<Channel*>(handle)->write(data, length);
}

const fido_dev_io_t softKeyIO{ioOpen, ioClose, ioRead, ioWrite};

// Fills at most `capacity` entries and still reports success when more keys exist. *found grows
// after an entry is set, so on failure it counts the complete ones.
int listSoftKeys(fido_dev_info_t* list, std::size_t capacity, std::size_t* found) {
  *found = 0;
  auto& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  if (r.listingFails) return FIDO_ERR_INTERNAL;
  for (const auto& weak : r.keys) {
    const auto key = weak.lock();
    if (!key || !key->settings().listed) continue;
    if (*found == capacity) break;
    const int status = fido_dev_info_set(list, *found, key->path().c_str(), "KAVRI Tests",
                                         key->settings().product.c_str(), &softKeyIO, nullptr);
    if (status != FIDO_OK) return status;
    ++*found;
  }
  return FIDO_OK;
}

}  // namespace

std::shared_ptr<const kavri::FidoDeviceAccess> softKeyAccess() {
  // Built once and shared. Its functions consult the registry on each call, so keys plugged in
  // later are found as well.
  static const auto access = [] {
    auto a = std::make_shared<kavri::FidoDeviceAccess>();
    a->manifest = listSoftKeys;
    a->io = softKeyIO;
    return std::shared_ptr<const kavri::FidoDeviceAccess>(a);
  }();
  return access;
}

void setListingFails(bool fails) {
  auto& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  r.listingFails = fails;
}

}  // namespace softkey
