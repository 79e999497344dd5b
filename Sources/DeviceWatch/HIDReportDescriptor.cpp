#include "DeviceWatch/HIDReportDescriptor.hpp"

#include <algorithm>
#include <cstddef>

namespace kavri::HIDReportDescriptor {

namespace {

constexpr std::uint8_t longItemPrefix = 0xFE;

enum ItemType : std::uint8_t { mainItem = 0, globalItem = 1, localItem = 2 };
enum MainTag : std::uint8_t { collection = 0xA, endCollection = 0xC };
enum GlobalTag : std::uint8_t { usagePage = 0x0, push = 0xA, pop = 0xB };
enum LocalTag : std::uint8_t { usage = 0x0 };

// A usage as the local item gave it: a four-byte item carries its own page;
// a shorter one takes the page in effect when it was declared, or the one in
// effect when the main item comes if the page changed after the last short
// usage (a page may follow its usages).
struct LocalUsage {
  bool present = false;
  std::uint32_t value = 0;
  bool extended = false;
  std::uint32_t declaredPage = 0;
};

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> topLevelUsages(std::span<const std::uint8_t> d) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  std::vector<std::uint32_t> pageStack;
  std::uint32_t page = 0;
  LocalUsage firstUsage;
  // The pages under which the current local set declared its short usages.
  std::vector<std::uint32_t> shortUsagePages;
  int depth = 0;

  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t prefix = d[i];
    if (prefix == longItemPrefix) {
      if (i + 1 >= d.size()) break;
      i += 3 + std::size_t{d[i + 1]};
      continue;
    }
    const std::size_t size = (prefix & 0x3) == 3 ? 4 : (prefix & 0x3);
    if (i + 1 + size > d.size()) break;
    std::uint32_t data = 0;
    for (std::size_t b = 0; b < size; ++b) data |= std::uint32_t{d[i + 1 + b]} << (8 * b);
    const auto type = static_cast<std::uint8_t>((prefix >> 2) & 0x3);
    const auto tag = static_cast<std::uint8_t>(prefix >> 4);
    i += 1 + size;

    switch (type) {
      case mainItem:
        if (tag == collection) {
          if (depth == 0 && firstUsage.present) {
            if (firstUsage.extended) {
              found.emplace_back(firstUsage.value >> 16, firstUsage.value & 0xFFFF);
            } else {
              const bool pageInUse = std::ranges::find(shortUsagePages, page) != shortUsagePages.end();
              found.emplace_back(pageInUse ? firstUsage.declaredPage : page, firstUsage.value);
            }
          }
          ++depth;
        } else if (tag == endCollection && depth > 0) {
          --depth;
        }
        firstUsage = {};  // local items end with every main item
        shortUsagePages.clear();
        break;
      case globalItem:
        if (tag == usagePage) {
          page = data;
        } else if (tag == push) {
          pageStack.push_back(page);
        } else if (tag == pop && !pageStack.empty()) {
          page = pageStack.back();
          pageStack.pop_back();
        }
        break;
      case localItem:
        if (tag == usage) {
          if (!firstUsage.present) firstUsage = LocalUsage{true, data, size == 4, page};
          if (size != 4) shortUsagePages.push_back(page);
        }
        break;
      default:
        break;
    }
  }
  return found;
}

bool declaresFido(std::span<const std::uint8_t> descriptor) {
  for (const auto& [p, u] : topLevelUsages(descriptor)) {
    if (p == fidoUsagePage && u == usageU2F) return true;
  }
  return false;
}

}  // namespace kavri::HIDReportDescriptor
