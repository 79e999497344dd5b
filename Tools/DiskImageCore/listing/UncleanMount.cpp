/*
 * Decides whether an attachment's volume hides its latest changes, by finding the container's node
 * in the mount table and looking for a log-skipping option there. An unmounted container hides
 * nothing.
 */
#include "DiskImageCore/listing/UncleanMount.hpp"

#include "FenwardenCore/MountInfo.hpp"

namespace kavri::diskimage {

bool skipsLogReplay(std::string_view superOptions) {
  std::size_t start = 0;
  // Whole options are compared, not substrings. For "rw,ssd" start goes 0, 3, 7 and passes the
  // size, 6, which ends the loop.
  while (start <= superOptions.size()) {
    auto end = superOptions.find(',', start);
    if (end == std::string_view::npos) end = superOptions.size();
    const auto option = superOptions.substr(start, end - start);
    // The kernel names it in the rescue= form; the old spelling still mounts.
    if (option == "rescue=nologreplay" || option == "nologreplay") return true;
    start = end + 1;
  }
  return false;
}

bool latestChangesHidden(const LiveAttachment& attachment) {
  const auto* container = attachment.container();
  if (container == nullptr || container->mountPoints.empty()) return false;
  const auto node = container->node();
  for (const auto& entry : MountInfo::read())
    if (entry.source == node && skipsLogReplay(entry.superOptions)) return true;
  return false;
}

}  // namespace kavri::diskimage
