// Whether a file is the installer a signed manifest describes.
//
// The manifest's signature (made with the build's own update keys, the only
// trust root) pins the installer's size and SHA-256; the package's own
// control fields must then name this product, the release's version and this
// machine's architecture, so a correctly signed manifest for another package
// or another machine is never offered. Linux has no system-wide publisher
// check beyond this.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "FenwardenCore/UpdateManifest.hpp"
#include "UpdateKit/UpdateBuild.hpp"

namespace kavri::InstallerChecks {

inline const std::filesystem::path dpkgDeb = "/usr/bin/dpkg-deb";

// True when the file is a regular file (not a link to one) whose size and
// SHA-256 are the release's. The size is compared first, so a file of
// another size is never read. Any failure (missing, unreadable) answers false.
bool isSameFile(const std::filesystem::path& file, const UpdateInfo& info);

// "Field: value" lines as `dpkg-deb --field FILE F1 F2 ...` prints them;
// continuation lines (starting with a blank) are not needed and skipped.
std::map<std::string, std::string> parseFields(std::string_view output);

// True when the control fields name the package, the release's version and
// the identity's architecture or "all".
bool fieldsMatch(const std::map<std::string, std::string>& fields, const UpdateInfo& info,
                 const PackageIdentity& identity);

// Runs dpkg-deb on the file and checks its fields; false when it cannot run
// or fails. Blocks until dpkg-deb ends.
bool verifyPackage(const std::filesystem::path& file, const UpdateInfo& info, const PackageIdentity& identity,
                   const std::filesystem::path& dpkgDebPath = dpkgDeb);

}  // namespace kavri::InstallerChecks
