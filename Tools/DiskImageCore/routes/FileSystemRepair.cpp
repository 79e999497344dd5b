#include "DiskImageCore/routes/FileSystemRepair.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/common/Command.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

// super-recover's statuses: 0 when every superblock is sound, 2 when the
// damaged ones were written again from a sound copy.
bool superblocksSound(const CommandResult& result) { return result.status == 0 || result.status == 2; }

void append(CommandResult& into, const std::string& step, const CommandResult& result) {
  into.out += "** " + step + "\n" + result.out;
  into.err += result.err;
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

FileSystemCheck repairBtrfs(const std::string& target) {
  const auto btrfs = systemTool("btrfs");
  FileSystemCheck repair;
  repair.output.status = 0;
  const auto superblocks = runCommand(btrfs, {"rescue", "super-recover", "-y", target});
  append(repair.output, "btrfs rescue super-recover", superblocks);
  if (!superblocksSound(superblocks)) {
    // No sound copy: nothing past it can be opened.
    const auto check = runCommand(btrfs, {"check", "--readonly", target});
    append(repair.output, "btrfs check --readonly", check);
    repair.verdict = verdictOfCheck(check);
    repair.output.status = check.status;
    return repair;
  }
  // Waits ten seconds before it starts: its own warning, on standard output.
  const auto fixed = runCommand(btrfs, {"check", "--repair", target});
  append(repair.output, "btrfs check --repair", fixed);
  const auto after = runCommand(btrfs, {"check", "--readonly", target});
  append(repair.output, "btrfs check --readonly", after);
  repair.verdict = verdictOfCheck(after);
  repair.output.status = after.status;
  return repair;
}

FileSystemCheck repairInContainerFile(AttachmentRecord record, PrivilegedOps& ops) {
  const auto folder = folderOf(record.id);
  if (record.loopIndex) {
    ops.detachLoop(*record.loopIndex);
    record.loopIndex.reset();
    saveRecord(record);
  }
  // The loop's hold on the image file ends as the kernel lets its file go,
  // a moment after the loop is deleted; until then the helper serves the
  // container read-only.
  const auto container = folder.containerFile();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    UniqueFd probe(::open(container.c_str(), O_RDWR | O_CLOEXEC));
    if (probe) break;
    if (errno != EROFS || std::chrono::steady_clock::now() >= deadline)
      return {CheckVerdict::notChecked, CommandResult{1, {}, "cannot open " + container.string() + " for the repair: " + errnoText(errno)}};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto repair = repairBtrfs(container.string());
  record.loopIndex = ops.attachLoop(folder.imageFile(), false);
  record.loopSequence = loopSequence(*record.loopIndex);
  saveRecord(record);
  return repair;
}

std::optional<FileSystemCheck> repairRefusal(const std::string& device, bool readOnly) {
  const auto refuse = [](std::string why) {
    return FileSystemCheck{CheckVerdict::notChecked, CommandResult{1, {}, std::move(why)}};
  };
  if (readOnly) return refuse(device + " is attached read-only: attach the drive for writing, without mounting it, to repair it");
  for (const auto& entry : MountInfo::read())
    if (entry.source == device) return refuse(device + " is mounted at " + entry.mountPoint + ": detach the drive and attach it without mounting it to repair it");
  return std::nullopt;
}

std::string findingsOf(const CommandResult& check) {
  // Its errors are on standard error; the progress lines go to standard
  // output.
  std::istringstream lines(check.err.empty() ? check.out : check.err);
  std::string line, findings;
  int kept = 0;
  while (kept < 3 && std::getline(lines, line)) {
    line = trimmed(line);
    if (line.empty() || line.rfind("Opening filesystem", 0) == 0 || line.rfind("[", 0) == 0) continue;
    findings += (kept++ ? "; " : "") + line;
  }
  return findings;
}

void throwIfDamaged(const LiveAttachment& attachment, PrivilegedOps& ops) {
  const auto* container = attachment.container();
  if (container == nullptr) return;
  FileSystemCheck check;
  try {
    check = ops.checkFileSystem(container->node(), std::nullopt);
  } catch (const std::exception&) {
    return;
  }
  if (check.verdict != CheckVerdict::damaged) return;
  // The loop of this attach goes with it: the repair is named by the
  // image, which the next attach's loop answers to.
  const auto image = shellQuoted(attachment.record.imagePath);
  throw DiskImageError(ErrorKind::fileSystemDamaged,
                       "the drive's file system is damaged (" + findingsOf(check.output) +
                           "); attach it without mounting and repair it: hdiutil attach -nomount -stdinpass " + image +
                           ", then fsck_apfs -y " + image);
}

}  // namespace kavri::diskimage
