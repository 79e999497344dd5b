// A forced detach of a desktop user's drive against every way a process of
// the user can hold it: an open file, a mapping, a working folder, a root
// folder, each in our mount namespace and in one of its own (`unshare
// -Urm`, as sandboxes and rootless containers make without privilege), a
// namespace that keeps a bind copy of the mount elsewhere, and a holder deaf
// to SIGTERM. After each, nothing may read the drive any more, the loop is
// free and the tool says "ejected", naming the holder as ended; a normal
// detach before it refuses at once, busy, naming the holder, and leaves the
// drive as it was. A namespace made while the drive was mounted, which only
// has its copy of the mount on the drive's own folder, holds nothing: even
// the forced detach leaves it running.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Tools/userroute/UserToolHarness.hpp"
#include "support/UserNamespaces.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

std::string linkOf(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

std::string lastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

std::string proc(pid_t pid, const std::string& what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// Where the bind copy of a drive mounted at where is made: beside the
// drive's folder, so that the holder's namespace sees the same path.
std::filesystem::path bindFolder(const std::filesystem::path& where) {
  return where.parent_path().parent_path() / ("bind-" + where.filename().string());
}

// What a holder is once its script has set it up.
enum class Ready { openFile, mapping, workingFolder, rootFolder, namespaceOnly, bindCopy };

bool isReady(Ready kind, pid_t pid, const std::filesystem::path& where) {
  switch (kind) {
    case Ready::openFile: {
      std::error_code error;
      for (const auto& fd : std::filesystem::directory_iterator(proc(pid, "fd"), error))
        if (linkOf(fd.path()) == (where / "kept.bin").string()) return true;
      return false;
    }
    case Ready::mapping:
      return readText(proc(pid, "maps")).find((where / "kept.bin").string()) != std::string::npos;
    case Ready::workingFolder:
      return linkOf(proc(pid, "cwd")) == where.string();
    case Ready::rootFolder:
      return linkOf(proc(pid, "root")) == where.string();
    case Ready::namespaceOnly:
      return linkOf(proc(pid, "ns/mnt")) != linkOf("/proc/self/ns/mnt") && readText(proc(pid, "comm")) == "sleep\n";
    case Ready::bindCopy:
      return readText(proc(pid, "comm")) == "sleep\n" &&
             readText(proc(pid, "mountinfo")).find(" " + bindFolder(where).string() + " ") != std::string::npos;
  }
  return false;
}

// The drive's file as the holder sees it: through its root folder, in
// whatever namespace it lives. Absent once nothing can read it so.
std::optional<std::string> readThrough(pid_t pid, const std::filesystem::path& where, Ready kind) {
  const auto file = kind == Ready::rootFolder ? std::filesystem::path("/kept.bin")
                    : kind == Ready::bindCopy ? bindFolder(where) / "kept.bin"
                                              : where / "kept.bin";
  std::ifstream in(proc(pid, "root") + file.string(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return text.str();
}

// Namespaces, any of them, that still mount a partition of the loop.
std::vector<std::string> namespacesMounting(const std::string& device) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto space = linkOf(entry.path() / "ns/mnt");
    if (space.empty() || std::find(found.begin(), found.end(), space) != found.end()) continue;
    std::istringstream table(readText(entry.path() / "mountinfo"));
    for (std::string line; std::getline(table, line);) {
      // ... - type source options
      const auto tail = line.find(" - ");
      if (tail == std::string::npos) continue;
      std::istringstream fields(line.substr(tail + 3));
      std::string type, source;
      fields >> type >> source;
      if (source == device || source.rfind(device + "p", 0) == 0) {
        found.push_back(space);
        break;
      }
    }
  }
  return found;
}

struct HolderKind {
  const char* name;
  Ready ready;
  bool ownNamespace;
  // Whether its script makes a user namespace (`unshare -U`).
  bool userNamespace;
  // Run with the drive's mount point as $1, by /bin/sh; $P.map.py and
  // $P.root.py are the two programs below.
  const char* script;
  // Whether a normal detach finds it and refuses, and whether the forced
  // one ends it. A namespace that only has the mount on the drive's own
  // folder loses it when the disk service removes the folder after
  // unmounting ours: it holds nothing, and the forced detach that comes
  // straight away leaves it running.
  bool normalRefuses = true;
  bool mustEnd = true;
};

void PrintTo(const HolderKind& kind, std::ostream* out) { *out << kind.name; }

// The mapped file is closed at once: only the mapping holds it.
constexpr const char* kMapping =
    "import mmap, sys, time\n"
    "f = open(sys.argv[1] + '/kept.bin', 'rb')\n"
    "m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)\n"
    "f.close()\n"
    "time.sleep(1000)\n";
// Root in the drive, working folder outside it (/ of before the chroot).
constexpr const char* kRoot =
    "import os, sys, time\n"
    "outside = os.open('/', os.O_RDONLY)\n"
    "os.chroot(sys.argv[1])\n"
    "os.fchdir(outside)\n"
    "os.close(outside)\n"
    "time.sleep(1000)\n";

const HolderKind kKinds[] = {
    {"OpenFile", Ready::openFile, false, false, "exec 3<\"$1/kept.bin\"; cd / && exec sleep 1000"},
    {"Mapping", Ready::mapping, false, false, "cd / && exec /usr/bin/python3 \"$P.map.py\" \"$1\""},
    {"WorkingFolder", Ready::workingFolder, false, false, "cd \"$1\" && exec sleep 1000"},
    // chroot wants a user namespace; the mounts stay ours.
    {"RootFolder", Ready::rootFolder, false, true, "cd / && exec unshare -Ur /usr/bin/python3 \"$P.root.py\" \"$1\""},
    {"DeafToSigterm", Ready::workingFolder, false, false, "trap '' TERM; cd \"$1\" && while :; do sleep 1; done"},
    {"OpenFileInOwnNamespace", Ready::openFile, true, true,
     "exec unshare -Urm /bin/sh -c 'exec 3<\"$1/kept.bin\"; cd / && exec sleep 1000' sh \"$1\""},
    {"MappingInOwnNamespace", Ready::mapping, true, true, "cd / && exec unshare -Urm /usr/bin/python3 \"$P.map.py\" \"$1\""},
    {"WorkingFolderInOwnNamespace", Ready::workingFolder, true, true,
     "exec unshare -Urm /bin/sh -c 'cd \"$1\" && exec sleep 1000' sh \"$1\""},
    {"RootFolderInOwnNamespace", Ready::rootFolder, true, true,
     "cd / && exec unshare -Urm /usr/bin/python3 \"$P.root.py\" \"$1\""},
    {"DeafToSigtermInOwnNamespace", Ready::workingFolder, true, true,
     "exec unshare -Urm /bin/sh -c 'trap \"\" TERM; cd \"$1\" && while :; do sleep 1; done' sh \"$1\""},
    // A rootless container with a volume of the drive.
    {"BindCopyInOwnNamespace", Ready::bindCopy, true, true,
     "B=\"$(dirname \"$(dirname \"$1\")\")/bind-$(basename \"$1\")\"; cd / && "
     "exec unshare -Urm /bin/sh -c 'mount --bind \"$1\" \"$2\" && exec sleep 1000' sh \"$1\" \"$B\""},
    {"OnlyAMountInOwnNamespace", Ready::namespaceOnly, true, true, "cd / && exec unshare -Urm sleep 1000", false, false},
};

class UdisksRouteHolders : public UserToolsTest, public testing::WithParamInterface<HolderKind> {
};

TEST_P(UdisksRouteHolders, ForcedDetachEndsTheHolderAndNothingReadsTheDriveAfter) {
  const auto& kind = GetParam();
  if (kind.userNamespace)
    if (const auto why = kavri::test::userNamespaceRefused(owner_.uid, owner_.gid)) GTEST_SKIP() << *why;
  const auto bundle = create("held", "KVRHOLD");
  ASSERT_FALSE(HasFailure());
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const auto kept = pattern(1 << 16, 3);
  ASSERT_TRUE(writeAs(owner_, drive.mountPoint / "kept.bin", kept, true).ok);
  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);
  const auto helper = listing[0].helperPid;

  // The program files lie beside the bundle; $P of the script names them.
  const auto programs = folder_ / "holder";
  std::ofstream(programs.string() + ".map.py") << kMapping;
  std::ofstream(programs.string() + ".root.py") << kRoot;
  for (const char* suffix : {".map.py", ".root.py"}) ::chmod((programs.string() + suffix).c_str(), 0644);
  if (kind.ready == Ready::bindCopy) {
    // Made by the test: the user may not write beside the drive's folder.
    std::filesystem::create_directories(bindFolder(drive.mountPoint));
    ASSERT_EQ(::chown(bindFolder(drive.mountPoint).c_str(), owner_.uid, owner_.gid), 0);
  }
  const pid_t held = holder(owner_, std::string("P=") + programs.string() + "; " + kind.script, drive.mountPoint.string());
  ASSERT_TRUE(eventually([&] { return isReady(kind.ready, held, drive.mountPoint); }, 30s))
      << kind.name << ": the holder never got hold of the drive";
  EXPECT_EQ(linkOf(proc(held, "ns/mnt")) != linkOf("/proc/self/ns/mnt"), kind.ownNamespace);
  ASSERT_EQ(readThrough(held, drive.mountPoint, kind.ready), std::optional<std::string>(kept)) << "the holder cannot read";

  // Asked normally, the detach refuses and leaves everything as it was,
  // the drive mounted where the user had it, and names the holder.
  CommandResult result;
  if (kind.normalRefuses) {
    result = detach(owner_, drive.device);
    EXPECT_EQ(result.status, 16) << result.err;
    EXPECT_NE(lowercase(result.err).find("resource busy"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(std::to_string(held)), std::string::npos) << "the holder is not named: " << result.err;
    EXPECT_NE(result.out.find("kavri-detach\tholds\tprocess\t" + std::to_string(held) + "\t"), std::string::npos)
        << result.out;
    EXPECT_TRUE(mountedAt(drive.mountPoint));
    const auto stillReads = readAs(owner_, drive.mountPoint / "kept.bin");
    EXPECT_TRUE(stillReads.text == kept) << "the drive no longer reads where the user had it: "
                                         << (stillReads.ok ? "other content" : stillReads.text);
    EXPECT_EQ(info(owner_).size(), 1u);
  }
  // A lock the system orders comes forced, whatever holds the drive.
  result = detach(owner_, drive.device, true);
  // Read at once: the tool has returned, so whatever it ended is gone.
  const bool readAfter = readThrough(held, drive.mountPoint, kind.ready).has_value();
  const bool ended = endsWithin(held, kind.mustEnd ? 60s : 0s);
  const bool namedEnded =
      result.out.find("kavri-detach\tended\t" + std::to_string(held) + "\t") != std::string::npos;
  // The tool says "ejected" only once the loop is let go: no wait here.
  // Another's loop may take the number at once.
  const bool released = !ownLoops().count(drive.device);
  std::cout << "holder table: " << kind.name << " | normal " << (kind.normalRefuses ? "busy" : "not asked") << ", forced | status "
            << result.status << " | " << lastLine(result.out.empty() ? result.err : result.out)
            << " | read after: " << (readAfter ? "yes" : "no")
            << " | loop released: " << (released ? "yes" : "no") << " | holder ended: " << (ended ? "yes" : "no")
            << " | named as ended: " << (namedEnded ? "yes" : "no") << std::endl;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("ejected"), std::string::npos) << result.out;
  EXPECT_EQ(ended, kind.mustEnd) << kind.name << (kind.mustEnd ? ": the holder still runs" : ": a bystander was ended");
  EXPECT_EQ(namedEnded, kind.mustEnd) << result.out;
  EXPECT_FALSE(readAfter) << kind.name << ": the drive still reads";
  EXPECT_TRUE(released) << drive.device << " still reads " << backingFileOf(drive.device);
  EXPECT_TRUE(namespacesMounting(drive.device).empty()) << "a namespace still mounts the drive";
  expectGone(drive, helper);
  std::error_code error;
  if (kind.ready == Ready::bindCopy) std::filesystem::remove(bindFolder(drive.mountPoint), error);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, UdisksRouteHolders, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<HolderKind>& row) { return std::string(row.param.name); });

}  // namespace
