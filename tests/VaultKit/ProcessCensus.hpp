// Watches /proc while a test runs and notes, for every process whose name is
// on a list, the user ids it ran with: real, effective, saved and file-system.
// A tool that lives for a few milliseconds is seen too: the list is read about
// every millisecond (the tests that use this run in a PID namespace of their
// own, with a handful of processes).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavri::test {

class ProcessCensus {
 public:
  // `names` as /proc/PID/status gives them: at most 15 characters.
  explicit ProcessCensus(std::set<std::string> names);
  ~ProcessCensus();
  ProcessCensus(const ProcessCensus&) = delete;
  ProcessCensus& operator=(const ProcessCensus&) = delete;

  // Ends the watch; what it saw stays.
  void stop();
  // The names seen, each with every set of ids it ran with ("1001 1001 1001 1001").
  std::map<std::string, std::set<std::string>> seen() const;
  // "name (pid N): uids ..." for every sighting with user id 0 among its ids.
  std::vector<std::string> rootSightings() const;

  // The name /proc gives this process.
  static std::string ownName();

 private:
  void look();

  const std::set<std::string> names_;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> seen_;
  std::vector<std::string> root_;
  std::thread thread_;
};

}  // namespace kavri::test
