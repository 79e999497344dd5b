// What a helper records, beside its attachment, when the drive's folder
// refuses its writes, and how long a write that found no space waits for
// some. A disk that holds the bands may fill up while the drive is open:
// the helper then holds the refused write back and tries it again, as a
// thin-provisioned device holds its writes while its pool is out of space,
// so that space freed in time keeps every change. Past the wait, or for any
// other refusal (a folder made read-only), the write fails and the drive's
// file system above loses what it had not saved.
//
// The record is one line, "<state> <errno> <since>", since being the
// wall-clock second of the first refusal: the tools read it to tell the user
// what happened and when, in words that hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::diskimage {

struct AttachmentFolder;

struct WriteTrouble {
  enum class State { waiting, failed };
  State state = State::waiting;
  int error = 0;           // the errno the folder answered
  std::int64_t since = 0;  // seconds since the epoch of the first refusal

  friend bool operator==(const WriteTrouble&, const WriteTrouble&) = default;
};

std::string encodeWriteTrouble(const WriteTrouble& trouble);
std::optional<WriteTrouble> decodeWriteTrouble(std::string_view line);

// "waiting" or "failed", as the record and the tools' listing spell it.
std::string_view troubleStateName(const WriteTrouble& trouble) noexcept;

// The helper's record of an attachment, if it made one.
std::optional<WriteTrouble> readWriteTrouble(const AttachmentFolder& folder);

// Whether a refusal with this errno may pass once space is freed.
bool lackOfSpace(int error) noexcept;


// How the writes of one helper are waited on when refused, shared by all its
// workers. The record is told of each change; the pause between tries is
// given, so tests drive it.
class SpaceWait {
 public:
  using Clock = std::chrono::steady_clock;
  // nullopt: nothing to record (the refused writes went through).
  using Record = std::function<void(const std::optional<WriteTrouble>&)>;
  using Pause = std::function<void()>;

  SpaceWait(std::chrono::milliseconds limit, Record record, Pause pause);

  // Runs the step, which answers 0 or the errno that refused it (having
  // kept whatever part it did). A refusal for lack of space is tried again
  // until the limit passes; then, and for every other refusal, it throws
  // std::system_error with the errno. Once one write waited its full time,
  // the next refused ones fail at once, until a write goes through again:
  // the file system above has given up on them by then.
  void perform(const std::function<int()>& step);
  // A write-back failed for good with this errno: what it held is lost.
  void failed(int error);

 private:
  [[noreturn]] void failLocked(int error);
  void publishLocked();

  const std::chrono::milliseconds limit_;
  const Record record_;
  const Pause pause_;
  std::mutex mutex_;
  int waiters_ = 0;
  std::atomic<bool> givenUp_{false};
  std::optional<WriteTrouble> current_;
  std::optional<WriteTrouble> published_;
};

}  // namespace kavri::diskimage
