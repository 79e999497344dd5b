#include "VolumeKit/ContainerLimit.hpp"

#include "FenwardenCore/ToolContract.hpp"
#include "FenwardenCore/ToolListing.hpp"
#include "SystemKit/PropertyList.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/DiskTools.hpp"

namespace kavri {

namespace key = ToolContract::key;
namespace hint = ToolContract::hint;

namespace {

// The disk tool's information on a device, as a parsed dictionary.
Plist diskInfo(const std::string& device) {
  const auto result = DiskTools().diskInfo(device);
  if (result.exitCode != 0) throw ContainerLimit::Failure::unreadable();
  auto doc = Plist::parse(result.stdout);
  if (!doc || !doc->root().isDict()) throw ContainerLimit::Failure::unreadable();
  return std::move(*doc);
}

// Whether the answer is about the device of that identifier.
bool describes(const Plist& info, const std::string& identifier) {
  return info.root()[key::deviceIdentifier].string() == identifier;
}

// Asks the disk tool to shrink the container so it ends at or before
// limitEnd; the caller measures the result.
void shrink(const ContainerLimit::Extent& before, std::int64_t limitEnd) {
  const std::int64_t target = ContainerLimit::resizeTarget(before, limitEnd);
  const auto result = DiskTools().resizeContainer(before.container, target);
  if (result.exitCode == 0) return;
  if (result.exitCode == ToolContract::status::noSpace) throw ContainerLimit::Failure::notEnoughSpace();
  throw ContainerLimit::Failure::resizeFailed(result.stderrString() + result.stdoutString());
}

}  // namespace

const char* ContainerLimit::Failure::what() const noexcept {
  switch (kind_) {
    case Kind::resizeFailed:
      return "the container could not be resized";
    case Kind::unreadable:
      return "the disk tools gave no usable answer";
    case Kind::limitBeforeStart:
      return "the limit lies before the container's partition";
    case Kind::notEnoughSpace:
      return "the file system holds too much data to fit below the limit";
    case Kind::stillTooLarge:
      return "the container still ends past the limit";
  }
  return "container limit failure";
}

ContainerLimit::Extent ContainerLimit::extent(const std::string& of) {
  // Each document stays alive while views into it are read. Here the volume,
  // its container and the container's store are mostly one partition: an
  // answer in hand about the device named next is not asked for again.
  const Plist device = diskInfo(of);
  const auto container = device.root()[key::containerReference].string();
  if (!container) throw Failure::unreadable();
  std::optional<Plist> askedContainer, askedStore;
  const Plist& containerInfo =
      describes(device, *container) ? device : askedContainer.emplace(diskInfo(*container));
  const auto stores = containerInfo.root()[key::physicalStores].dictionaries();
  if (!stores || stores->empty()) throw Failure::unreadable();
  const auto store = stores->front()[key::physicalStore].string();
  if (!store) throw Failure::unreadable();
  const Plist& storeInfo =
      describes(containerInfo, *store) ? containerInfo : askedStore.emplace(diskInfo(*store));
  // A figure written as a real still measures the partition: only its integer
  // value matters. A text or a missing key is unreadable.
  const auto offset = storeInfo.root()[key::partitionOffset].truncatedNumber();
  const auto size = storeInfo.root()[key::totalSize].truncatedNumber();
  if (!offset || !size) throw Failure::unreadable();
  return Extent{*container, *offset, *size};
}

std::int64_t ContainerLimit::resizeTarget(const Extent& extent, std::int64_t limitEnd) {
  if (extent.offset >= limitEnd || limitEnd - extent.offset <= 1048575) throw Failure::limitBeforeStart();
  return (limitEnd - extent.offset) & ~std::int64_t{0xFFFFF};
}

ContainerLimit::Extent ContainerLimit::enforce(const std::string& on, std::int64_t limitEnd) {
  const Extent before = extent(on);
  if (limitEnd >= before.end()) return before;
  shrink(before, limitEnd);
  Extent after = extent(on);
  if (limitEnd >= after.end()) return after;
  throw Failure::stillTooLarge();
}

void ContainerLimit::enforce(const std::string& onNewImage, const SecureBytes& passphrase, std::int64_t limitEnd) {
  const DiskTools tools;
  const auto attached = tools.attachNew(onNewImage, passphrase);
  const auto devices = attached.exitCode == 0 ? parseNomountAttach(attached.stdout) : std::nullopt;
  if (!devices) throw Failure::unreadable();

  std::exception_ptr failure;
  try {
    const Extent before = extent(devices->second);
    if (limitEnd < before.end()) {
      shrink(before, limitEnd);
      // Measured where the image is now, not on the device it had: the
      // desktop's disk service cannot resize a file system, so the empty one
      // is made again on a smaller loop, which may be another loop device
      // (the old one is freed only once the last opener, udev's probe say,
      // lets go) while the old name is gone or already another image's.
      const auto listed = tools.info();
      const auto now = listed.exitCode == 0 ? parseInfoContainer(listed.stdout, onNewImage) : std::nullopt;
      if (!now) throw Failure::unreadable();
      if (limitEnd < extent(*now).end()) throw Failure::stillTooLarge();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Named by the image, not by its disk, for the same reason.
  try {
    tools.detachImage(onNewImage);
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
}

std::optional<std::string> ContainerLimit::parseInfoContainer(std::span<const std::uint8_t> output,
                                                              const std::string& image) {
  const auto listing = ToolListing::decodeInfo(output);
  if (!listing) return std::nullopt;
  const std::string wanted = SharedPaths::resolveSymlinks(image);
  for (const auto& listed : listing->images) {
    if (!listed.imagePath || SharedPaths::resolveSymlinks(*listed.imagePath) != wanted) continue;
    for (const auto& entity : listed.entities.value_or(std::vector<ToolListing::Entity>{})) {
      if (entity.contentHint == hint::container) return entity.devEntry;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> ContainerLimit::parseNomountAttach(
    std::span<const std::uint8_t> output) {
  const auto attached = ToolListing::decodeAttach(output);
  if (!attached || !attached->entities) return std::nullopt;
  std::optional<std::string> wholeDisk, container;
  for (const auto& entity : *attached->entities) {
    const auto& dev = entity.devEntry;
    const auto& content = entity.contentHint;
    if (!dev || !content) continue;
    if (*content == hint::wholeDisk) wholeDisk = dev;
    else if (*content == hint::container) container = dev;
  }
  if (!wholeDisk || !container) return std::nullopt;
  return std::pair{*wholeDisk, *container};
}

}  // namespace kavri
