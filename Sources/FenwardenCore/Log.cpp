/*
 * Hands each line to the test sink if one is set; otherwise process writes to standard error and
 * system writes to syslog. Both try the sink first, under the mutex that setSinkForTesting also
 * takes.
 */
#include "FenwardenCore/Log.hpp"

#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace kavri::Log {

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}
bool deliverToSink(std::string_view category, std::string_view line) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (!sink()) return false;
  // Runs with the mutex held, so a sink must not log or set another sink from inside the call.
  sink()(category, line);
  return true;
}
}  // namespace

void process(std::string_view line) {
  if (deliverToSink({}, line)) return;
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void system(std::string_view category, std::string_view line) {
  if (deliverToSink(category.empty() ? std::string_view("default") : category, line)) return;
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog(KAVRI_BUNDLE_ID, LOG_PID, LOG_USER); });
  const std::string text(line);
  const std::string cat(category);
  ::syslog(LOG_NOTICE, "[%s] %s", cat.c_str(), text.c_str());
}

void setSinkForTesting(Sink s) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace kavri::Log
