// The build's choices for updates: where the manifest lies, which version is
// running and which Debian package an installer must be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "FenwardenCore/UpdateManifest.hpp"
#include "FenwardenCore/UpdateVersion.hpp"

namespace kavri {

// What `dpkg-deb --field` must report of an installer before it is kept.
struct PackageIdentity {
  std::string name;
  // The build's Debian architecture; a package for "all" is accepted too.
  std::string architecture;

  bool operator==(const PackageIdentity&) const = default;
};

namespace UpdateBuild {

inline constexpr UpdateManifest::Platform platform = UpdateManifest::Platform::linux;

// https://<update host><manifest path>, for this platform and architecture.
std::string manifestURL();
// The detached signature beside a manifest: its file name with ".sig" added.
std::string signatureURL(std::string_view manifestURL);
// The running program's version, or none when the build's version text is
// not three numbers.
std::optional<UpdateVersion> runningVersion();
PackageIdentity packageIdentity();

}  // namespace UpdateBuild
}  // namespace kavri
