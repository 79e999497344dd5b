// A forced detach of a desktop user's drive against every way a process of
// the user can hold it: an open file, a mapping, a working folder, a root
// folder, each in our mount namespace and in one of its own (`unshare
// -Urm`, as sandboxes and rootless containers make without privilege), a
// namespace that only keeps a copy of the mount, and a holder deaf to
// SIGTERM. After each, nothing may read the drive any more, the loop is
// free and the tool says "ejected"; a normal detach before it refuses, busy,
// and leaves the drive as it was.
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

// What a holder is once its script has set it up.
enum class Ready { openFile, mapping, workingFolder, rootFolder, namespaceOnly };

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
  }
  return false;
}

// The drive's file as the holder sees it: through its root folder, in
// whatever namespace it lives. Absent once nothing can read it so.
std::optional<std::string> readThrough(pid_t pid, const std::filesystem::path& where, Ready kind) {
  const auto file = kind == Ready::rootFolder ? std::filesystem::path("/kept.bin") : where / "kept.bin";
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
  // one has to end it. A namespace that only has the mount loses it when
  // the disk service removes the mount's folder after unmounting ours.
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
  const pid_t held = holder(owner_, std::string("P=") + programs.string() + "; " + kind.script, drive.mountPoint.string());
  ASSERT_TRUE(eventually([&] { return isReady(kind.ready, held, drive.mountPoint); }, 30s))
      << kind.name << ": the holder never got hold of the drive";
  EXPECT_EQ(linkOf(proc(held, "ns/mnt")) != linkOf("/proc/self/ns/mnt"), kind.ownNamespace);
  ASSERT_EQ(readThrough(held, drive.mountPoint, kind.ready), std::optional<std::string>(kept)) << "the holder cannot read";

  // Asked normally, the detach refuses and leaves everything as it was.
  auto result = detach(owner_, drive.device);
  if (kind.normalRefuses) {
    EXPECT_EQ(result.status, 16) << result.err;
    EXPECT_NE(lowercase(result.err).find("resource busy"), std::string::npos) << result.err;
    EXPECT_TRUE(mountedAt(drive.mountPoint));
    EXPECT_EQ(readAs(owner_, drive.mountPoint / "kept.bin").text, kept);
    EXPECT_EQ(info(owner_).size(), 1u);
    result = detach(owner_, drive.device, true);
  }
  // Read at once: the tool has returned, so whatever it ended is gone.
  const bool readAfter = readThrough(held, drive.mountPoint, kind.ready).has_value();
  const bool ended = kind.mustEnd ? endsWithin(held, 60s) : !processRuns(held);
  // The tool says "ejected" only once the loop is let go: no wait here.
  // Another's loop may take the number at once.
  const bool released = !ownLoops().count(drive.device);
  std::cout << "holder table: " << kind.name << " | " << (kind.normalRefuses ? "forced" : "normal") << " | status "
            << result.status << " | " << lastLine(result.out.empty() ? result.err : result.out)
            << " | read after: " << (readAfter ? "yes" : "no")
            << " | loop released: " << (released ? "yes" : "no") << " | holder ended: " << (ended ? "yes" : "no")
            << std::endl;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("ejected"), std::string::npos) << result.out;
  EXPECT_TRUE(ended || !kind.mustEnd) << kind.name << ": the holder still runs";
  EXPECT_FALSE(readAfter) << kind.name << ": the drive still reads";
  EXPECT_TRUE(released) << drive.device << " still reads " << backingFileOf(drive.device);
  EXPECT_TRUE(namespacesMounting(drive.device).empty()) << "a namespace still mounts the drive";
  expectGone(drive, helper);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, UdisksRouteHolders, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<HolderKind>& row) { return std::string(row.param.name); });

}  // namespace
