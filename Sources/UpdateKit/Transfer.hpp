// HTTPS transfers for the update service over libcurl, one blocking call per
// request, run on a worker thread.
//
// Only https is spoken, on the first request and on every redirect, and a
// redirect is followed only within the update host. The request time-out is
// a connect limit plus a low-speed limit; the cap on the whole transfer is
// the caller's, through the cancel flag, since only the caller knows how
// long its document may fairly take.
// Nothing is stored between requests: no cookies, no cache, no connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavri {

// Where a test server stands in for the update host. Production leaves it
// empty; with it, URLs, SNI and the host-name check stay exactly as in
// production, only the TCP connection goes elsewhere.
struct TransferTestRoute {
  // PEM of the only certificate authority trusted (replaces the system's).
  std::string caPEM;
  // libcurl connect-to entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
  std::vector<std::string> connectTo;
};

struct TransferSettings {
  std::string userAgent = "KAVRI-Updater";
  std::string acceptLanguage = "en";
  std::chrono::seconds connectTimeout{30};
  // A transfer slower than this many bytes per second for lowSpeedTime fails.
  long lowSpeedBytesPerSecond = 1;
  std::chrono::seconds lowSpeedTime{30};
  std::optional<TransferTestRoute> testRoute;
};

// The transfer itself failed (name, connection, TLS, time-out, a redirect
// away from the update host or to another scheme): what the check calls a
// network error.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller's cancel flag stopped the transfer.
class TransferCancelled : public TransferError {
 public:
  TransferCancelled() : TransferError("cancelled") {}
};

struct ResponseStart {
  long status = 0;
  // As announced by the server; none when it announced no length.
  std::optional<std::int64_t> contentLength;
};

// Receives one response. begin() comes once, before the first body byte (or
// at the end when there is no body); anything either throws stops the
// transfer and leaves run() as that exception.
class TransferReceiver {
 public:
  virtual ~TransferReceiver() = default;
  virtual void begin(const ResponseStart& response) = 0;
  virtual void receive(std::span<const std::uint8_t> bytes) = 0;
};

class Transfer {
 public:
  explicit Transfer(TransferSettings settings = {}) : settings_(std::move(settings)) {}

  // Blocks until the response has been received. Throws TransferError,
  // TransferCancelled (when *cancel turned true) or what the receiver threw.
  void run(const std::string& url, TransferReceiver& receiver, const std::atomic<bool>* cancel = nullptr) const;

  // The whole body of a small document. Anything but status 200 throws
  // ServerProblem("HTTP <status> for <file>"); a body over `limit` bytes
  // throws ServerProblem("too large") as soon as the surplus arrives.
  std::vector<std::uint8_t> fetchSmall(const std::string& url, std::size_t limit,
                                       const std::atomic<bool>* cancel = nullptr) const;

  const TransferSettings& settings() const noexcept { return settings_; }

 private:
  TransferSettings settings_;
};

// The last segment of a URL's path, without query or fragment.
std::string lastPathComponent(std::string_view url);

}  // namespace kavri
