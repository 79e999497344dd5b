/*
 * Creates a bundle in a folder of its own, then formats it through a real attach. createImage
 * checks the request before it touches the disk and makes the root folder; writeBundleFiles must
 * fill it before formatImage, which reads the token back and attaches the bundle. An exception
 * after the root folder exists leads to its removal and then reaches the caller unchanged.
 */
#include "DiskImageCore/attach/CreateImage.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "DiskImageCore/attach/Attach.hpp"
#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/service/BlockDevices.hpp"
#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/attach/Detach.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/FileIO.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/bundle/TokenCopies.hpp"

namespace kavri::diskimage {

namespace {

std::filesystem::path bundlePath(const std::filesystem::path& image) {
  auto path = std::filesystem::absolute(image).lexically_normal();
  // Appends rather than replaces: "photos.v2" becomes "photos.v2.sparsebundle".
  if (path.extension() != ".sparsebundle") path += ".sparsebundle";
  return path;
}

void writeBundleFiles(const BundlePaths& bundle, std::uint64_t size, const SecureBytes& passphrase,
                      const KdfParameters& kdf) {
  if (::mkdir(bundle.bands().c_str(), 0700) != 0) throwSystemError("cannot create " + bundle.bands().string(), errno);
  // The image key is random; the passphrase only seals it in the token.
  const auto key = SecureBytes::random(static_cast<std::ptrdiff_t>(kImageKeyLength));
  writeBundleToken(bundle, sealToken(key, kDefaultUnitSize, passphrase, kdf));
  writeFileAtomically(bundle.infoPlist(), encodeInfoPlist(BundleInfo{kDefaultBandSize, static_cast<std::int64_t>(size)}), 0644);
}

void formatImage(const BundlePaths& bundle, const std::string& volumeName, const SecureBytes& passphrase,
                 PrivilegedOps& ops) {
  const auto token = readSmallFile(bundle.token(), 1 << 20);
  // Formatting uses the key the stored token yields, so the token is put to use before the image
  // counts as created.
  const auto key = openToken(*token, passphrase);
  // Held until return, so it covers the attach, the formatting and either detach.
  const auto lock = ImageLock::acquire(bundle.root.string());
  auto attachment = attachNew(bundle.root, key, ops);
  try {
    ops.makeFileSystem(attachment.container()->node(), volumeName);
    detachRecord(attachment.record, DetachMode::normal, ops);
  } catch (...) {
    // Also reached when the normal detach above fails. An error of the forced one is swallowed so
    // that the first error is what gets rethrown.
    try {
      detachRecord(attachment.record, DetachMode::force, ops);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

KdfParameters tokenKdf(bool randomPassphrase) { return randomPassphrase ? kRandomPassphraseKdf : KdfParameters{}; }

std::filesystem::path createImage(const CreateRequest& request, PrivilegedOps& ops) {
  if (request.volumeName.size() > 255) throw DiskImageError(ErrorKind::usage, "the volume name is longer than 255 bytes");
  // Rounds up before the minimum is checked: 200,000,000 bytes become 191 MiB, and 127.5 MiB
  // passes as 128. A request so large that the sum wraps comes out as 0 and is refused.
  const std::uint64_t size = (request.sizeBytes + kMiB - 1) / kMiB * kMiB;
  if (size < kMinimumImageSize) throw DiskImageError(ErrorKind::usage, "the image size is below the minimum of 128 MiB");
  const BundlePaths bundle{bundlePath(request.image)};
  // Creating and testing for existence are one step, so the cleanup below only ever removes a
  // folder this call made.
  if (::mkdir(bundle.root.c_str(), 0700) != 0) {
    if (errno == EEXIST) throw DiskImageError(ErrorKind::alreadyExists, "File exists");
    throwSystemError(bundle.root.string(), errno);
  }
  try {
    writeBundleFiles(bundle, size, request.passphrase, tokenKdf(request.randomPassphrase));
    formatImage(bundle, request.volumeName, request.passphrase, ops);
  } catch (...) {
    // Taking an error code keeps a failed removal from replacing the original exception.
    std::error_code error;
    std::filesystem::remove_all(bundle.root, error);
    throw;
  }
  return bundle.root;
}

}  // namespace kavri::diskimage
