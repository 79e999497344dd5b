/*
 * Moves a file by rename and falls back to copy, flush and unlink when the two paths lie on
 * different file systems. The source is removed last, so a failure before that leaves it in place.
 */
#include "VolumeKit/FileOps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "SystemKit/UniqueFd.hpp"

namespace kavri::FileOps {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const char* what, const fs::path& path, int err = errno) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}
}  // namespace

void moveFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) fail("move", from);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail("stat", from);
  // Stays outside the try: copy_file throws when the destination exists, and the handler below
  // would otherwise unlink a file this call did not make.
  fs::copy_file(from, to);
  try {
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out || ::fsync(out.get()) != 0) fail("fsync", to);
    // Band files are dated like their neighbours; a move keeps the date.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
  if (::unlink(from.c_str()) != 0) fail("remove", from);
}

}  // namespace kavri::FileOps
