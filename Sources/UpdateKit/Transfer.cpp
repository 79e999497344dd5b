/*
 * Performs blocking HTTPS requests with libcurl and streams each final answer to a
 * TransferReceiver. run configures one handle and then loops, one request per pass; a redirect
 * only supplies the URL of the next pass, once isAllowedURL has accepted it. The callbacks share a
 * pass's state through a Call, which also carries an exception of the receiver back to run.
 * fetchSmall is the same run with a receiver that collects a bounded body in memory.
 */
#include "UpdateKit/Transfer.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "FenwardenCore/UpdateManifest.hpp"
#include "UpdateKit/UpdateTypes.hpp"

namespace kavri {

namespace {

void initialiseOnce() {
  // curl_global_init is not thread-safe on its own; transfers start on
  // several worker threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void append(List& list, const std::string& item) {
  // On failure libcurl leaves the old list intact and it stays owned here. On success the head may
  // be the same pointer, so ownership is released before the reset, which would otherwise free the
  // list just extended.
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (!grown) throw TransferError("out of memory");
  (void)list.release();
  list.reset(grown);
}

constexpr int maxRedirects = 10;

// Where a 3xx answer sends the request; none for any other answer.
std::optional<std::string> redirectTarget(CURL* easy) {
  long status = 0;
  char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // With redirect following off, libcurl reports here the absolute URL it would have gone to. A
  // 3xx answer without a location, such as 304, has none and reaches the receiver as an ordinary
  // response.
  if (status < 300 || status > 399 || curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      !location) {
    return std::nullopt;
  }
  return std::string(location);
}

// State of a single request. run makes a new one for each pass, so the body of a redirect never
// counts as the start of the document.
struct Call {
  CURL* easy;
  TransferReceiver& receiver;
  const std::atomic<bool>* cancel;
  bool begun = false;
  // A redirect's own body is not the document and is dropped.
  bool redirecting = false;
  // An exception must not unwind through libcurl's C code, so onWrite stores it here and run
  // rethrows it after the request has ended.
  std::exception_ptr failure;

  void beginOnce() {
    if (begun) return;
    // Set before the receiver is called, so begin is not repeated even when it throws.
    begun = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl gives -1 for an unknown length, which must not reach the receiver as a size.
    receiver.begin({status, length >= 0 ? std::optional<std::int64_t>(length) : std::nullopt});
  }
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t total = size * count;
  try {
    if (!call->begun && !call->redirecting) call->redirecting = redirectTarget(call->easy).has_value();
    // Claiming the bytes as consumed lets the request end normally, so that run can go on to the
    // target.
    if (call->redirecting) return total;
    call->beginOnce();
    call->receiver.receive({reinterpret_cast<const std::uint8_t*>(data), total});
    return total;
  } catch (...) {
    call->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// libcurl calls this at least once a second, also while nothing arrives, so a
// cancel reaches a stalled transfer too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* call = static_cast<const Call*>(user);
  // A non-zero answer makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK.
  return call->cancel && call->cancel->load() ? 1 : 0;
}

// curl_easy_setopt is variadic and converts nothing: a numeric option needs a real long, hence the
// 0L and 1L literals and the casts at the calls.
template <class Value>
void set(CURL* easy, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw TransferError(std::string("transfer setup failed: ") + curl_easy_strerror(code));
}

class SmallBody final : public TransferReceiver {
 public:
  SmallBody(std::string file, std::size_t limit) : file_(std::move(file)), limit_(limit) {}

  void begin(const ResponseStart& response) override {
    if (response.status != 200) throw ServerProblem("HTTP " + std::to_string(response.status) + " for " + file_);
  }
  void receive(std::span<const std::uint8_t> bytes) override {
    // body_ never outgrows limit_, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, 10 more are accepted and 11 are refused.
    if (bytes.size() > limit_ - body_.size()) throw ServerProblem("too large");
    body_.insert(body_.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::uint8_t> take() { return std::move(body_); }

 private:
  std::string file_;
  std::size_t limit_;
  std::vector<std::uint8_t> body_;
};

}  // namespace

void Transfer::run(const std::string& url, TransferReceiver& receiver, const std::atomic<bool>* cancel) const {
  initialiseOnce();
  Easy easy(curl_easy_init());
  if (!easy) throw TransferError("transfer setup failed");
  CURL* e = easy.get();
  char errorText[CURL_ERROR_SIZE] = {};

  set(e, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed here, one request at a time, so that each target
  // is checked first: libcurl would follow one to any host.
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(e, CURLOPT_FORBID_REUSE, 1L);
  set(e, CURLOPT_USERAGENT, settings_.userAgent.c_str());
  set(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connectTimeout.count()));
  set(e, CURLOPT_LOW_SPEED_LIMIT, settings_.lowSpeedBytesPerSecond);
  set(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.lowSpeedTime.count()));
  set(e, CURLOPT_ERRORBUFFER, errorText);
  set(e, CURLOPT_WRITEFUNCTION, &onWrite);
  set(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(e, CURLOPT_NOPROGRESS, 0L);

  // libcurl keeps only a pointer to a list, so headers and connectTo must outlive every pass of
  // the loop below.
  List headers;
  append(headers, "Accept-Language: " + settings_.acceptLanguage);
  set(e, CURLOPT_HTTPHEADER, headers.get());

  List connectTo;
  curl_blob ca{};
  if (settings_.testRoute) {
    for (const auto& entry : settings_.testRoute->connectTo) append(connectTo, entry);
    set(e, CURLOPT_CONNECT_TO, connectTo.get());
    ca.data = const_cast<char*>(settings_.testRoute->caPEM.data());
    ca.len = settings_.testRoute->caPEM.size();
    ca.flags = CURL_BLOB_COPY;
    set(e, CURLOPT_CAINFO_BLOB, &ca);
    // A proxy from the environment would be another host to talk to.
    set(e, CURLOPT_NOPROXY, "*");
  }

  std::string current = url;
  // The counter holds the redirects already followed: ten are allowed, making at most eleven
  // requests, and a redirect from the eleventh throws.
  for (int redirects = 0;; ++redirects) {
    Call call{e, receiver, cancel, false, false, nullptr};
    // Cleared so that a failure cannot carry the message of an earlier pass.
    errorText[0] = '\0';
    set(e, CURLOPT_URL, current.c_str());
    set(e, CURLOPT_WRITEDATA, &call);
    set(e, CURLOPT_XFERINFODATA, &call);

    const CURLcode code = curl_easy_perform(e);
    // Comes before the look at code: a receiver's exception also makes the transfer fail, and
    // would otherwise surface as a plain TransferError.
    if (call.failure) std::rethrow_exception(call.failure);
    if (code == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->load()) throw TransferCancelled();
    if (code != CURLE_OK) {
      std::string message = curl_easy_strerror(code);
      if (errorText[0] != '\0') message += std::string(": ") + errorText;
      throw TransferError(message);
    }
    if (auto target = redirectTarget(e)) {
      // Only the update host is ever contacted, and only over https.
      if (!UpdateManifest::isAllowedURL(*target)) throw TransferError("redirect refused: " + *target);
      if (redirects == maxRedirects) throw TransferError("too many redirects");
      current = std::move(*target);
      continue;
    }
    // An answer without a body never reached onWrite; the receiver must still see its status, or
    // an empty 404 would pass as success.
    call.beginOnce();
    return;
  }
}

std::vector<std::uint8_t> Transfer::fetchSmall(const std::string& url, std::size_t limit,
                                               const std::atomic<bool>* cancel) const {
  SmallBody body(lastPathComponent(url), limit);
  run(url, body, cancel);
  return body.take();
}

std::string lastPathComponent(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace kavri
