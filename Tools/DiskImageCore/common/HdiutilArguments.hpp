// The command lines of the disk-image tool:
//   create -type SPARSEBUNDLE -encryption AES-256 -fs APFS -stdinpass
//          [-randompass] -volname <name> -size <n>[k|m|g|t] <image>
//   attach -stdinpass [-plist] [-noautoopen] [-readonly] [-mountpoint <path>]
//          [-nomount] [-noverify] <image>
//   detach <device or mount path> [-force]
//   info [-plist]
// Options may come in any order; -quiet is accepted everywhere. "APFS" asks
// for the container file system, which is btrfs on this system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::diskimage {

struct HdiutilCommand {
  enum class Verb { create, attach, detach, info };
  Verb verb = Verb::info;
  bool plist = false;
  bool stdinPassphrase = false;
  // create
  std::uint64_t sizeBytes = 0;
  std::string volumeName = "untitled";
  // The passphrase is random key material, not typed by a person.
  bool randomPassphrase = false;
  // attach
  bool readOnly = false;
  bool mount = true;
  std::optional<std::string> mountPoint;
  // detach
  bool force = false;
  // the image (create, attach) or what to detach
  std::string target;
};

// Throws usage or unsupported.
HdiutilCommand parseHdiutil(const std::vector<std::string>& arguments);
// "256000m", "1g", "512k", "4096": binary multiples; absent for other text.
std::optional<std::uint64_t> parseSize(std::string_view text);

}  // namespace kavri::diskimage
