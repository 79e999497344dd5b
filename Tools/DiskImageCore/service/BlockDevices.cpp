/*
 * Answers questions about block devices from sysfs, reading afresh on each call and keeping
 * nothing in between. Numbers go through one parser, and a value that cannot be had becomes an
 * absent answer, a skipped entry or false. Two calls can therefore see different bindings of one
 * loop; loopSequence() gives the number to compare when that matters.
 */
#include "DiskImageCore/service/BlockDevices.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "DiskImageCore/common/FileIO.hpp"

namespace kavri::diskimage {

namespace {

// Takes the leading digits and ignores what follows them. Text that starts with anything else, a
// minus sign included, or a value past 64 bits gives absent rather than 0.
std::optional<std::uint64_t> readNumber(const std::filesystem::path& path) {
  const auto text = readLine(path);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end == text->data()) return std::nullopt;
  return value;
}

// The name becomes part of a path, so slashes and dot names are refused before the lookup: "."
// would exist there and yet be no device.
bool validName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         std::filesystem::exists("/sys/class/block/" + name);
}

}  // namespace

std::optional<std::string> deviceName(const std::string& text) {
  std::string name = text;
  // Only the prefix goes: "/dev/mapper/x" leaves "mapper/x", which validName() refuses for its
  // slash.
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  if (!validName(name)) return std::nullopt;
  return name;
}

std::optional<std::string> loopBackingFile(int index) {
  auto text = readLine("/sys/block/" + loopName(index) + "/loop/backing_file");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> loopSequence(int index) {
  const auto name = loopName(index);
  const auto sequence = readNumber("/sys/block/" + name + "/diskseq");
  // Read twice around the binding, so that a loop freed in between is not
  // taken for bound.
  if (!sequence || !loopBackingFile(index) || readNumber("/sys/block/" + name + "/diskseq") != sequence)
    return std::nullopt;
  return sequence;
}

std::vector<int> loopsReading(const std::string& file) {
  // The kernel writes a file no longer reachable by its path with this after it.
  constexpr std::string_view deleted = " (deleted)";
  std::vector<int> out;
  // A folder that cannot be opened then gives no entries, and so an empty result, instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const auto index = loopIndexOf(entry.path().filename().string());
    auto backing = index ? loopBackingFile(*index) : std::nullopt;
    if (!backing) continue;
    // "/a/x.img (deleted)" is compared as "/a/x.img". The size test keeps the path from being cut
    // to nothing.
    if (backing->size() > deleted.size() && backing->ends_with(deleted)) backing->resize(backing->size() - deleted.size());
    if (*backing == file) out.push_back(*index);
  }
  return out;
}

bool loopUsesDirectIo(int index) { return readNumber("/sys/block/" + loopName(index) + "/loop/dio").value_or(0) == 1; }

std::vector<PartitionInfo> partitionsOf(const std::string& diskName) {
  std::vector<PartitionInfo> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block/" + diskName, error)) {
    const auto number = readNumber(entry.path() / "partition");
    const auto start = readNumber(entry.path() / "start");
    const auto size = readNumber(entry.path() / "size");
    // Entries of the disk's folder that are no partitions lack these files and drop out here. A
    // start of 2048 becomes 1048576 bytes below.
    if (!number || !start || !size) continue;
    // sysfs counts in 512-byte units whatever the device's sector size.
    out.push_back(PartitionInfo{static_cast<int>(*number), entry.path().filename(), *start * 512, *size * 512});
  }
  // Directory order is unspecified; sorting by number, not name, puts partition 10 after 2.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return out;
}

std::vector<PartitionInfo> imagePartitions(int loopIndex) {
  const auto name = loopName(loopIndex);
  auto partitions = partitionsOf(name);
  if (!partitions.empty()) return partitions;
  const auto offset = readNumber("/sys/block/" + name + "/loop/offset");
  const auto size = deviceSize(name);
  // The offset is in bytes already. With 1048576 on loop3 this gives partition 1, named "loop3",
  // starting there; with offset 0 the list stays empty.
  if (offset && *offset > 0 && size) partitions.push_back(PartitionInfo{1, name, *offset, *size});
  return partitions;
}

std::optional<std::uint64_t> deviceSize(const std::string& name) {
  const auto sectors = readNumber("/sys/class/block/" + name + "/size");
  if (!sectors) return std::nullopt;
  return *sectors * 512;
}

std::optional<std::string> wholeDiskOf(const std::string& name) {
  if (!std::filesystem::exists("/sys/class/block/" + name + "/partition")) return std::nullopt;
  std::error_code error;
  // The class entry is a link; resolved, it ends in "loop3/loop3p1", so the parent folder carries
  // the disk's name.
  const auto parent = std::filesystem::canonical("/sys/class/block/" + name, error).parent_path().filename();
  if (error) return std::nullopt;
  return parent.string();
}

std::optional<int> loopIndexOf(const std::string& name) {
  if (name.rfind("loop", 0) != 0) return std::nullopt;
  int index = 0;
  const auto* begin = name.data() + 4;
  const auto [end, error] = std::from_chars(begin, name.data() + name.size(), index);
  if (error != std::errc() || end == begin) return std::nullopt;
  // "loop3p1" stops at the "p" and gives 3, while "loop3x" is refused.
  if (end != name.data() + name.size() && *end != 'p') return std::nullopt;
  return index;
}

}  // namespace kavri::diskimage
