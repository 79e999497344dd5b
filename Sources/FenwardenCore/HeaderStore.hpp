// Every read and write of drive headers goes through here: turning a Header
// into bytes and back, writing it so that a complete header can be read at
// every moment (a crash or a power loss mid-write included), keeping one
// backup on disk, and loading with fall-backs to that backup and to the
// keychain copy.
//
// A write moves the folder's files through these states; at every point
// "header.json" or "header.json.bak" holds a complete header:
//
//   after                        header.json  header.json.bak   .header.json.tmp
//   temporary file written       old          earlier backup    new
//   earlier backup removed       old          -                 new
//   old header kept as backup    -            old               new
//   (or) new bytes as backup     old          new               new
//   (then) old header removed    -            new               new
//   temporary file moved         new          old or new        -
//
// The old header is kept as the backup only when the new header still has
// every one of its unlockers; otherwise both files end up holding the new
// header, so an unlocker the user removed survives in neither.
#pragma once

#include <cstddef>

#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/VaultLayout.hpp"

namespace kavri {

struct HeaderLoadResult {
  Header header;
  // The header came from "header.json.bak" or from the keychain copy.
  bool usedBackup = false;

  bool operator==(const HeaderLoadResult&) const = default;
};

namespace HeaderStore {

// Header files larger than this are not headers; they count as unreadable.
inline constexpr std::size_t maxHeaderFileSize = 16 * 1024 * 1024;

// Writes the header into the folder (created 0700 when missing), keeps the
// backup as described above and saves the keychain copy. Throws the failing
// file operation's std::filesystem::filesystem_error (or serialize's error);
// the keychain copy never makes it fail.
void write(const Header& header, const VaultLayout& layout);

// "header.json", else "header.json.bak", else the keychain copy (written
// back into the folder). Throws FenwardenError only: unsupportedHeaderVersion
// when "header.json" is newer than this version, the backup's decoding error
// when the backup exists but does not decode, else headerCorrupt(false).
HeaderLoadResult load(const VaultLayout& layout);

}  // namespace HeaderStore
}  // namespace kavri
