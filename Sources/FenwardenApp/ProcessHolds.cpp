/*
 * Compares the links in a process's /proc entry, then the paths in its memory map, with the
 * resolved mount path, stopping at the first match. Whatever cannot be read counts as not held.
 */
#include "FenwardenApp/ProcessHolds.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace kavri {

namespace fs = std::filesystem;

namespace {

bool under(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // The slash test keeps siblings apart: with root "/mnt/a", "/mnt/a/x" matches and "/mnt/ab" does
  // not.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool linkUnder(const fs::path& link, const std::string& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return !ec && under(target.string(), root);
}

}  // namespace

bool processHoldsPath(pid_t pid, const fs::path& mountPath) {
  if (pid <= 0) return false;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(mountPath, ec);
  // /proc shows resolved paths, so the mount path is resolved too; if that fails, it is compared
  // as given.
  if (ec) resolved = mountPath;
  std::string root = resolved.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  if (linkUnder(proc / "cwd", root) || linkUnder(proc / "root", root)) return true;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    if (linkUnder(it->path(), root)) return true;
  }
  // Mapped files (libraries, memory-mapped documents) hold a volume too.
  std::ifstream maps(proc / "maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    // The columns before the path hold no slash, so the first one starts it, and spaces in file
    // names survive.
    std::string path = line.substr(slash);
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    if (under(path, root)) return true;
  }
  return false;
}

}  // namespace kavri
