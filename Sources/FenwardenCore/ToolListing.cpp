/*
 * Turns the disk tools' listings into property-list XML and back, using one set of keys for both
 * directions. An empty optional is left out when writing and a missing key comes back empty, so
 * "not given" survives the round trip. Decoding fails as a whole only when the outer shape is
 * wrong; gaps further down just leave fields empty or at a default.
 */
#include "FenwardenCore/ToolListing.hpp"

#include "FenwardenCore/ToolContract.hpp"
#include "SystemKit/PropertyList.hpp"

namespace kavri::ToolListing {

namespace {

namespace key = ToolContract::key;

// Tests whether a value is present, not what it is: an owner uid of 0 or a false flag is still
// written.
template <class Value>
void setIf(Plist& dict, const char* name, const std::optional<Value>& value) {
  if (value) dict.set(name, *value);
}

Plist encodeEntities(const std::vector<Entity>& entities) {
  auto list = Plist::array();
  for (const auto& entity : entities) {
    auto dict = Plist::dict();
    setIf(dict, key::contentHint, entity.contentHint);
    setIf(dict, key::unmappedContentHint, entity.unmappedContentHint);
    setIf(dict, key::devEntry, entity.devEntry);
    setIf(dict, key::potentiallyMountable, entity.potentiallyMountable);
    setIf(dict, key::volumeKind, entity.volumeKind);
    setIf(dict, key::mountPoint, entity.mountPoint);
    list.append(std::move(dict));
  }
  return list;
}

std::optional<std::vector<Entity>> decodeEntities(const PlistNode& node) {
  const auto dicts = node.dictionaries();
  if (!dicts) return std::nullopt;
  std::vector<Entity> entities;
  entities.reserve(dicts->size());
  // The braces fill Entity by position, and this order differs from the one in which
  // encodeEntities writes the keys. Several neighbours are texts, so two swapped entries would
  // still compile.
  for (const auto& dict : *dicts)
    entities.push_back(Entity{dict[key::devEntry].string(), dict[key::contentHint].string(),
                              dict[key::unmappedContentHint].string(), dict[key::potentiallyMountable].boolean(),
                              dict[key::volumeKind].string(), dict[key::mountPoint].string()});
  return entities;
}

// The state alone decides whether there is trouble to report; without it the other three keys are
// ignored. With it, a missing error text becomes "" and a missing time 0, while a missing errno
// stays empty.
std::optional<WriteTrouble> decodeWriteTrouble(const PlistNode& image) {
  auto state = image[key::writeTrouble].string();
  if (!state) return std::nullopt;
  return WriteTrouble{std::move(*state), image[key::writeTroubleError].string().value_or(""),
                      image[key::writeTroubleSince].integer().value_or(0), image[key::writeTroubleErrno].int32()};
}

}  // namespace

std::string encode(const Info& info) {
  auto images = Plist::array();
  for (const auto& image : info.images) {
    auto dict = Plist::dict();
    setIf(dict, key::imagePath, image.imagePath);
    setIf(dict, key::imageType, image.imageType);
    setIf(dict, key::helperPid, image.helperPid);
    setIf(dict, key::ownerUid, image.ownerUid);
    setIf(dict, key::diskimages2, image.diskimages2);
    setIf(dict, key::writeable, image.writeable);
    // A list that is present but has no entries is still written, as an empty array; only an
    // absent list drops the key.
    if (image.entities) dict.set(key::systemEntities, encodeEntities(*image.entities));
    if (image.writeTrouble)
      dict.set(key::writeTrouble, image.writeTrouble->state)
          .set(key::writeTroubleError, image.writeTrouble->error)
          .set(key::writeTroubleSince, image.writeTrouble->since);
    // The errno is optional within the trouble itself, so it needs its own test; the three keys
    // above go out together.
    if (image.writeTrouble && image.writeTrouble->errorNumber)
      dict.set(key::writeTroubleErrno, *image.writeTrouble->errorNumber);
    images.append(std::move(dict));
  }
  return Plist::dict().set(key::images, std::move(images)).toXml();
}

std::string encode(const Attach& attach) {
  auto dict = Plist::dict();
  if (attach.entities) dict.set(key::systemEntities, encodeEntities(*attach.entities));
  // Written only when true, since decodeAttach reads a missing key as false.
  if (attach.latestChangesHidden) dict.set(key::latestChangesHidden, true);
  return dict.toXml();
}

std::optional<Info> decodeInfo(std::span<const std::uint8_t> bytes) {
  const auto doc = Plist::parse(bytes);
  if (!doc || !doc->root().isDict()) return std::nullopt;
  const auto images = doc->root()[key::images].dictionaries();
  if (!images) return std::nullopt;
  Info info;
  info.images.reserve(images->size());
  // An image whose entities cannot be decoded stays in the result with that field empty, so one
  // odd entry does not hide the others.
  for (const auto& dict : *images)
    info.images.push_back(Image{dict[key::imagePath].string(), dict[key::imageType].string(),
                                dict[key::helperPid].int32(), dict[key::ownerUid].uint32(),
                                dict[key::diskimages2].boolean(), dict[key::writeable].boolean(),
                                decodeEntities(dict[key::systemEntities]), decodeWriteTrouble(dict)});
  return info;
}

std::optional<Attach> decodeAttach(std::span<const std::uint8_t> bytes) {
  const auto doc = Plist::parse(bytes);
  if (!doc || !doc->root().isDict()) return std::nullopt;
  // Unlike the image list in decodeInfo, missing entities do not fail the decoding: the caller
  // gets an Attach and must check the field.
  return Attach{decodeEntities(doc->root()[key::systemEntities]),
                doc->root()[key::latestChangesHidden].boolean().value_or(false)};
}

}  // namespace kavri::ToolListing
