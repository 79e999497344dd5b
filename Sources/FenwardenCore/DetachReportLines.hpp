// What a detach of the disk-image tool says about the programs that held
// its drive, in the form the tool prints and the app reads back: whom the
// tool itself ended (it signals them through their pidfds, so it knows), what
// still holds the drive when the detach fails, and whether the drive stopped
// serving what it had not served yet. One line each on standard output,
// before the tool's own words; lines of any other form are none of these.
//
//   kavri-detach<TAB>ended<TAB>1234<TAB>sleep
//   kavri-detach<TAB>holds<TAB>opaque<TAB>2345<TAB>passagent
//   kavri-detach<TAB>sealed
//
// A process that ended by itself meanwhile is never listed as ended: only
// the app's own scan could not tell the two apart.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::DetachReportLines {

// How a holder that stays is known, and so how it is named.
enum class Kind {
  process,     // a process whose hold was seen (a file, folder, mapping, mount)
  opaque,      // a process of the user that cannot be looked into (not dumpable)
  otherUser,   // some process of another user; which one cannot be seen
  loop,        // a loop device over a file on the drive (name: its node)
  namespaces,  // a process that keeps a mount namespace alive by its descriptor
  parked,      // a process whose socket has descriptors waiting in it
};

struct Holder {
  Kind kind = Kind::process;
  pid_t pid = 0;     // 0 where no one process is known
  std::string name;  // program name, or the loop's node
  bool operator==(const Holder&) const = default;
};

struct Report {
  std::vector<Holder> ended;  // kind process, each ended by the tool
  std::vector<Holder> holds;  // what still holds the drive
  // The drive's helper no longer serves what it had not served, and its key
  // is gone: only what was read before stays readable to the holders.
  bool sealed = false;
  bool operator==(const Report&) const = default;
};

std::string format(const Report& report);
Report parse(std::string_view text);

// "passagent (can't be looked into)", "/dev/loop7 (a loop over a file on
// the drive)": how a person is told of a holder.
std::string describe(const Holder& holder);

}  // namespace kavri::DetachReportLines
