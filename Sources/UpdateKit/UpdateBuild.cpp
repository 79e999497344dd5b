/*
 * Turns the build's KAVRI_ macros into the URLs, version and package identity that the service's
 * default configuration and its check use.
 */
#include "UpdateKit/UpdateBuild.hpp"

namespace kavri::UpdateBuild {

std::string manifestURL() { return std::string("https://") + KAVRI_UPDATE_HOST + KAVRI_UPDATE_MANIFEST_PATH; }

std::string signatureURL(std::string_view manifestURL) { return std::string(manifestURL) + ".sig"; }

std::optional<UpdateVersion> runningVersion() { return UpdateVersion::parse(KAVRI_VERSION); }

PackageIdentity packageIdentity() { return {KAVRI_DEB_PACKAGE, KAVRI_DEB_ARCHITECTURE}; }

}  // namespace kavri::UpdateBuild
