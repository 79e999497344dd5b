// The update service's published phase and the results its callers branch
// on, as the status menu and the update dialogs read them.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kavri {

enum class UpdatePhase {
  none,         // no newer release is known
  available,    // a newer release is known and not (or no longer) downloaded
  downloading,  // the installer of the latest release is being downloaded
  ready,        // the checked installer of the latest release is in Downloads
};

enum class CheckOutcome {
  upToDate,      // no newer release that this system can run
  available,     // a newer release is known
  networkError,  // the manifest or its signature could not be fetched
  unverified,    // own version unknown, server answered wrongly, or the manifest failed its check
  notSetUp,      // the build has no update keys, so nothing could ever verify: nothing is fetched
};

enum class DownloadFailure {
  network,       // the server answered wrongly or the transfer failed
  verification,  // length, digest or package fields differ; the file was deleted
  disk,          // the Downloads folder or the file could not be made, written or placed
};

std::string_view describe(UpdatePhase phase);
std::string_view describe(CheckOutcome outcome);
std::string_view describe(DownloadFailure failure);

// A DownloadFailure on its way out of the download's worker.
class DownloadFailed : public std::exception {
 public:
  explicit DownloadFailed(DownloadFailure failure) : failure_(failure) {}
  DownloadFailure failure() const noexcept { return failure_; }
  const char* what() const noexcept override { return describe(failure_).data(); }

 private:
  DownloadFailure failure_;
};

// The server answered a small fetch, but not with what the check can use:
// "HTTP <status> for <file>" or "too large".
class ServerProblem : public std::exception {
 public:
  explicit ServerProblem(std::string detail) : detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  std::string detail_;
};

}  // namespace kavri
