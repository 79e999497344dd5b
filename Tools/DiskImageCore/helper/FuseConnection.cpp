#include "DiskImageCore/helper/FuseConnection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

void abortFuseConnection(const std::filesystem::path& serverMount) {
  // The connection number comes from the mount table: asking the file
  // system itself would wait on the very server that no longer answers.
  std::optional<unsigned> connection;
  for (const auto& entry : MountInfo::read())
    if (entry.mountPoint == serverMount.string() && entry.fsType.rfind("fuse", 0) == 0) connection = entry.minor;
  if (!connection) return;
  const auto abortFile = std::filesystem::path("/sys/fs/fuse/connections") / std::to_string(*connection) / "abort";
  UniqueFd fd(::open(abortFile.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd) (void)!::write(fd.get(), "1", 1);
}

}  // namespace kavri::diskimage
