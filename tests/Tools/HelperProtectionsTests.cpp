// What the image helper attempts with the privileges it was started with,
// and the one journal line naming what it runs without.
#include <gtest/gtest.h>

#include "DiskImageCore/helper/HelperProtections.hpp"

using namespace kavri::diskimage;

// The cases give the rule. Locked memory is attempted with the lock capability or with a lock
// limit that is large enough, so either of the first and third privileges will do. OOM protection
// and I/O-flusher status both hang on the resource capability alone, the second privilege, and are
// attempted together.
TEST(HelperProtections, EachIsAttemptedOnlyWithWhatItNeeds) {
  struct Case {
    const char* name;
    ProcessPrivileges privileges;
    HelperProtections attempted;
  };
  const Case cases[] = {
      {"a desktop user's process", {false, false, false}, {false, false, false}},
      {"root, or the installed program's capabilities", {true, true, false}, {true, true, true}},
      {"only the lock capability", {true, false, false}, {true, false, false}},
      {"a lock limit that holds the buffers, without the capability", {false, false, true}, {true, false, false}},
      {"only the resource capability", {false, true, false}, {false, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(protectionsToAttempt(c.privileges), c.attempted) << c.name;
}

// The line follows what the helper had, not what it was allowed: with nothing missing there is no
// line at all. A capability is named only if it is absent and a missing protection needs it. In
// the lock limit case cap_ipc_lock is absent too, but memory was locked without it, so only
// cap_sys_resource appears, and just once for the two protections that need it.
TEST(HelperProtections, TheJournalLineNamesWhatIsMissingAndWhy) {
  struct Case {
    const char* name;
    HelperProtections had;
    ProcessPrivileges privileges;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"every protection", {true, true, true}, {true, true, false}, std::nullopt},
      {"a desktop user's process",
       {false, false, false},
       {false, false, false},
       "running without locked memory, OOM protection, I/O-flusher status (missing capabilities "
       "cap_ipc_lock,cap_sys_resource)"},
      {"locked memory within the lock limit",
       {true, false, false},
       {false, false, true},
       "running without OOM protection, I/O-flusher status (missing capabilities cap_sys_resource)"},
      {"only the lock capability",
       {true, false, false},
       {true, false, false},
       "running without OOM protection, I/O-flusher status (missing capabilities cap_sys_resource)"},
      {"only the resource capability",
       {false, true, true},
       {false, true, false},
       "running without locked memory (missing capabilities cap_ipc_lock)"},
      // With every capability an attempt may still fail (no procfs, an old
      // kernel): said without blaming a capability.
      {"a failed attempt", {true, false, true}, {true, true, false}, "running without OOM protection"},
  };
  // The whole line is compared, so the order of the names and the punctuation are fixed as well.
  for (const auto& c : cases) EXPECT_EQ(missingProtectionsLine(c.had, c.privileges), c.line) << c.name;
}
