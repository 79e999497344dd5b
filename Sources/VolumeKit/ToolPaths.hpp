// Where the disk tools live. Every tool the volume layer runs is named here
// once, by absolute path; nothing is ever looked up on a search path.
//
// The disk tools are this project's own executables (Tools/), installed in
// <prefix>/libexec/kavri. The folder is chosen once per process, the first
// that holds an executable "hdiutil" of:
//   1. the tool folder of the build tree, for a program that runs from the
//      build tree itself (tests, a development build);
//   2. <folder of the running executable>/../libexec/kavri (a relocated install);
//   3. the install folder configured at build time;
//   4. the tool folder of the build tree.
// When none holds one, the install folder is used and every run fails to
// launch, which the callers already handle.
#pragma once

#include <filesystem>

namespace kavri {

struct ToolPaths {
  std::filesystem::path hdiutil;
  std::filesystem::path diskutil;
  std::filesystem::path fsckApfs;
  std::filesystem::path tmutil;
  std::filesystem::path qlmanage;
  // The per-image helper process the detach ladder may end; only a process
  // running exactly this executable is ever signalled.
  std::filesystem::path diskImageHelper;
  // The guard program the application starts and restarts; it lives in the
  // tool folder so an installed application and a build tree each start
  // their own.
  std::filesystem::path guard;

  // The table every caller uses.
  static ToolPaths current();
  // The table for the tools in one folder.
  static ToolPaths inFolder(const std::filesystem::path& folder);
  // Tests point the layer at fake tools; pass nothing to go back.
  static void overrideForTesting(const ToolPaths& paths);
  static void resetForTesting();
};

}  // namespace kavri
