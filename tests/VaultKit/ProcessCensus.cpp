/*
 * Scans /proc from a background thread and records the user ids that processes with the given
 * names ran under. A pass reads the status of each numeric entry, drops names not asked for and
 * stores an id set once per name, adding a report if it contains 0. A mutex guards the results, so
 * they can be read during the watch.
 */
#include "VaultKit/ProcessCensus.hpp"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace kavri::test {

namespace {

struct Sighting {
  std::string name;
  std::string uids;  // "real effective saved file-system"
};

// A process that ends between the listing and the read is no sighting.
bool readStatus(const std::string& pid, Sighting& out) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  bool named = false;
  while (std::getline(in, line)) {
    if (line.rfind("Name:", 0) == 0) {
      std::istringstream(line.substr(5)) >> out.name;
      named = true;
    } else if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::string id;
      out.uids.clear();
      while (fields >> id) out.uids += (out.uids.empty() ? "" : " ") + id;
      // The kernel lists Name before Uid, so reading can end here with both known.
      return named;
    }
  }
  return false;
}

// Compares whole ids: "1000 0 0 0" counts as root, "1000 1000 1000 1000" does not.
bool hasRoot(const std::string& uids) {
  std::istringstream fields(uids);
  std::string id;
  while (fields >> id)
    if (id == "0") return true;
  return false;
}

}  // namespace

ProcessCensus::ProcessCensus(std::set<std::string> names) : names_(std::move(names)) {
  thread_ = std::thread([this] {
    while (running_) {
      look();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
}

ProcessCensus::~ProcessCensus() { stop(); }

void ProcessCensus::stop() {
  running_ = false;
  // The check lets the destructor call stop again after a test already has.
  if (thread_.joinable()) thread_.join();
}

void ProcessCensus::look() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    Sighting s;
    if (!readStatus(pid, s) || !names_.count(s.name)) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // A set already noted for this name ends here, so a second process with the same name and ids
    // adds no further root report.
    if (!seen_[s.name].insert(s.uids).second) continue;
    if (hasRoot(s.uids)) root_.push_back(s.name + " (pid " + pid + "): uids " + s.uids);
  }
  ::closedir(proc);
}

std::map<std::string, std::set<std::string>> ProcessCensus::seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

std::vector<std::string> ProcessCensus::rootSightings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return root_;
}

std::string ProcessCensus::ownName() {
  Sighting s;
  return readStatus("self", s) ? s.name : std::string();
}

}  // namespace kavri::test
