/*
 * Runs write steps that may hit a full disk, repeating them until space comes or the limit passes,
 * and keeps a one-line record of the trouble that can be read back. Concurrent writes share one
 * current trouble, a count of waiters and a given-up flag, changed together under the mutex when a
 * write ends or begins to wait. The record is handed out through a callback when it changes.
 */
#include "DiskImageCore/helper/WriteTrouble.hpp"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>

#include "DiskImageCore/attach/AttachmentRecord.hpp"
#include "DiskImageCore/common/FileIO.hpp"

namespace kavri::diskimage {

namespace {

std::int64_t wallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

template <typename Number>
bool parseNumber(std::string_view text, Number& out) {
  // The whole text must be used up: "28x" and an empty text both fail.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string_view troubleStateName(const WriteTrouble& trouble) noexcept {
  return trouble.state == WriteTrouble::State::waiting ? "waiting" : "failed";
}

std::optional<WriteTrouble> readWriteTrouble(const AttachmentFolder& folder) {
  const auto line = readLine(folder.writeTrouble());
  return line ? decodeWriteTrouble(*line) : std::nullopt;
}

std::string encodeWriteTrouble(const WriteTrouble& trouble) {
  return std::string(troubleStateName(trouble)) + " " +
         std::to_string(trouble.error) + " " + std::to_string(trouble.since);
}

// Takes exactly three fields: "waiting 28 1700" gives error 28 since 1700, while a fourth field
// makes the last number unparsable.
std::optional<WriteTrouble> decodeWriteTrouble(std::string_view line) {
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  WriteTrouble trouble;
  const auto state = line.substr(0, first);
  if (state == "waiting")
    trouble.state = WriteTrouble::State::waiting;
  else if (state == "failed")
    trouble.state = WriteTrouble::State::failed;
  else
    return std::nullopt;
  if (!parseNumber(line.substr(first + 1, second - first - 1), trouble.error) || trouble.error <= 0 ||
      !parseNumber(line.substr(second + 1), trouble.since))
    return std::nullopt;
  return trouble;
}

bool lackOfSpace(int error) noexcept { return error == ENOSPC || error == EDQUOT; }

SpaceWait::SpaceWait(std::chrono::milliseconds limit, Record record, Pause pause)
    : limit_(limit), record_(std::move(record)), pause_(std::move(pause)) {}

void SpaceWait::perform(const std::function<int()>& step) {
  int error = step();
  if (error == 0) {
    // A first-try success needs no lock, and the flag is stored to only when set. Clearing it lets
    // later writes wait for space again.
    if (givenUp_.load(std::memory_order_relaxed)) givenUp_.store(false, std::memory_order_relaxed);
    return;
  }
  const auto start = Clock::now();
  bool counted = false;
  for (;;) {
    {
      std::lock_guard hold(mutex_);
      // Once one write has run out of time, the others short of space fail after their next try,
      // without each waiting the full limit.
      const bool outOfTime = lackOfSpace(error) && (givenUp_ || Clock::now() - start >= limit_);
      const bool ends = error == 0 || !lackOfSpace(error) || outOfTime;
      // The waiter leaves the count before either exit below, as failLocked() throws and would
      // skip a later decrement.
      if (counted && ends) --waiters_;
      if (error == 0) {
        givenUp_ = false;
        // Space came in time: nothing was lost, unless another write gave up.
        if (waiters_ == 0 && current_ && current_->state == WriteTrouble::State::waiting) current_.reset();
        publishLocked();
        return;
      }
      if (outOfTime) givenUp_ = true;
      // Does not return, so what follows runs just for a write that goes on waiting.
      if (ends) failLocked(error);
      if (!counted) {
        ++waiters_;
        counted = true;
        if (!current_) current_ = WriteTrouble{WriteTrouble::State::waiting, error, wallSeconds()};
        publishLocked();
      }
    }
    // Pausing and retrying happen outside the lock, so other writes can go on meanwhile.
    pause_();
    error = step();
  }
}

void SpaceWait::failed(int error) {
  std::lock_guard hold(mutex_);
  // The caller already has its error and wants the trouble recorded, so the exception is dropped.
  try {
    failLocked(error);
  } catch (const std::system_error&) {
  }
}

void SpaceWait::failLocked(int error) {
  // The first failure stays, whatever fails later. One that follows a wait keeps the time the wait
  // began: waiting since 100 and given up at 130 is recorded as failed since 100.
  if (!current_ || current_->state != WriteTrouble::State::failed)
    current_ = WriteTrouble{WriteTrouble::State::failed, error, current_ ? current_->since : wallSeconds()};
  publishLocked();
  throw std::system_error(error, std::generic_category());
}

void SpaceWait::publishLocked() {
  if (current_ == published_) return;
  // Set before the callback runs, so a record that could not be written is not tried again until
  // the trouble changes.
  published_ = current_;
  try {
    record_(current_);
  } catch (...) {
    // The write's own outcome matters more than its record.
  }
}

}  // namespace kavri::diskimage
