// diskutil: facts about a device, and resizing an image's container.
//   diskutil info [-plist] <device node, identifier or mount path>
//   diskutil apfs resizeContainer <container> <size>   (size: <bytes>B, or n[k|m|g|t], 0 = largest)
#include <iostream>

#include "DiskImageCore/bundle/ContainerResize.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/listing/DiskInfo.hpp"
#include "DiskImageCore/common/HdiutilArguments.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/common/ToolMain.hpp"
#include "FenwardenCore/ToolContract.hpp"

using namespace kavri::diskimage;
using kavri::Plist;
using kavri::PlistNode;

namespace {

// Throws rather than returns. Being [[noreturn]], it can end a path where an int is due, as on the
// last line of main's lambda.
[[noreturn]] void usage() {
  throw DiskImageError(ErrorKind::usage,
                       "usage: diskutil info [-plist] <device>\n       diskutil apfs resizeContainer <container> <size>");
}

// Tries the value as a string, then an unsigned integer, then a boolean. When none fits the result
// is empty, which info takes as a field to leave out.
std::string textOf(const PlistNode& dict, const std::string& key) {
  const auto value = dict[key];
  if (auto text = value.string()) return *text;
  if (auto number = value.unsignedInteger()) return std::to_string(*number);
  if (auto flag = value.boolean()) return *flag ? "Yes" : "No";
  return {};
}

int info(const std::vector<std::string>& arguments) {
  bool plist = false;
  std::string target;
  // Word 0 is the verb. -plist may stand before or after the device; a second device word is a
  // usage error.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "-plist")
      plist = true;
    else if (target.empty())
      target = arguments[i];
    else
      usage();
  }
  if (target.empty()) usage();
  const auto device = resolveDevice(target);
  if (!device) throw DiskImageError(ErrorKind::notFound, "Could not find disk: " + target);
  const auto facts = diskInfo(*device);
  if (plist) {
    std::cout << facts.toXml();
    return 0;
  }
  namespace key = kavri::ToolContract::key;
  for (const char* field : {key::deviceIdentifier, key::deviceNode, key::wholeDisk, key::parentWholeDisk, key::content,
                            key::volumeName, key::filesystemType, key::diskMountPoint, key::partitionOffset,
                            key::totalSize, key::containerReference}) {
    const auto text = textOf(facts.root(), field);
    if (!text.empty()) std::cout << "   " << field << ": " << text << "\n";
  }
  return 0;
}

// Works on its own copy, as the suffix is cut off in place: "4096B" gives 4096, while "20g" goes
// on to parseSize.
std::uint64_t parseResizeSize(std::string text) {
  if (text == "0") return 0;
  if (!text.empty() && (text.back() == 'B' || text.back() == 'b')) {
    text.pop_back();
    // The digit test keeps out signs and spaces, which stoull would accept, and the empty test a
    // lone "B", on which it would throw its own exception. Nineteen digits reach at most
    // 9999999999999999999, below the 64-bit limit of 18446744073709551615.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
      throw DiskImageError(ErrorKind::usage, "invalid size");
    return std::stoull(text);
  }
  const auto size = parseSize(text);
  if (!size) throw DiskImageError(ErrorKind::usage, "invalid size " + text);
  return *size;
}

int resize(const std::vector<std::string>& arguments) {
  // The count is tested first, so that every index used here is in range.
  if (arguments.size() != 4 || arguments[1] != "resizeContainer") usage();
  const auto device = resolveDevice(arguments[2]);
  if (!device) throw DiskImageError(ErrorKind::notFound, "Could not find disk: " + arguments[2]);
  // The size printed is the one resizeContainer returns, since a request of 0 names none.
  const auto size = resizeContainer(*device, parseResizeSize(arguments[3]), toolOps());
  std::cout << "Resized container " << *device << " to " << size << " bytes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("diskutil", argc, argv, [](const std::vector<std::string>& arguments) {
    if (arguments.empty()) usage();
    if (arguments[0] == "info") return info(arguments);
    if (arguments[0] == "apfs") return resize(arguments);
    usage();
  });
}
