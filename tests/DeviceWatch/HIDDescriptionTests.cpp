#include <gtest/gtest.h>

#include <vector>

#include "DeviceWatch/HIDDeviceAttributes.hpp"
#include "DeviceWatch/HIDReportDescriptor.hpp"

using namespace kavri;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Usages = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The CTAPHID descriptor security keys ship: usage page 0xF1D0, usage 1,
// 64-byte input and output reports.
const Bytes ctaphid{0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26,
                    0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00,
                    0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
// A boot keyboard's opening: Generic Desktop, Keyboard.
const Bytes keyboard{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x81, 0x02, 0xC0};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct DescriptorCase {
  const char* name;
  Bytes descriptor;
  Usages usages;
  bool fido;
};

}  // namespace

TEST(HIDReportDescriptor, FindsTheTopLevelCollections) {
  const std::vector<DescriptorCase> cases{
      {"security key", ctaphid, {{0xF1D0, 1}}, true},
      {"keyboard", keyboard, {{0x01, 0x06}}, false},
      {"composite keyboard and key", join({keyboard, ctaphid}), {{0x01, 0x06}, {0xF1D0, 1}}, true},
      // A FIDO collection nested in another one is not a top-level collection.
      {"nested",
       {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x02, 0xC0, 0xC0},
       {{0x01, 0x06}},
       false},
      // A four-byte usage names its own page.
      {"extended usage", {0x0B, 0x01, 0x00, 0xD0, 0xF1, 0xA1, 0x01, 0xC0}, {{0xF1D0, 1}}, true},
      // The page in effect at the collection counts, even when set after the usage.
      {"page after usage", {0x09, 0x01, 0x06, 0xD0, 0xF1, 0xA1, 0x01, 0xC0}, {{0xF1D0, 1}}, true},
      // A page that changes between two usages leaves the earlier one on its
      // own page: this is a pointer, not a security key.
      {"page changed between usages",
       {0x05, 0x01, 0x09, 0x01, 0x06, 0xD0, 0xF1, 0x09, 0x20, 0xA1, 0x01, 0xC0},
       {{0x01, 0x01}},
       false},
      {"extended usage before a page change",
       {0x0B, 0x01, 0x00, 0xD0, 0xF1, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0},
       {{0xF1D0, 1}},
       true},
      {"FIDO page, other usage", {0x06, 0xD0, 0xF1, 0x09, 0x02, 0xA1, 0x01, 0xC0}, {{0xF1D0, 2}}, false},
      // Push and pop restore the page.
      {"push and pop", {0x06, 0xD0, 0xF1, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x01, 0xA1, 0x01, 0xC0}, {{0xF1D0, 1}}, true},
      // A long item is skipped whole.
      {"long item", join({{0xFE, 0x02, 0x10, 0xAA, 0xBB}, ctaphid}), {{0xF1D0, 1}}, true},
      {"collection without usage", {0x06, 0xD0, 0xF1, 0xA1, 0x01, 0xC0}, {}, false},
      {"empty", {}, {}, false},
      {"truncated item", {0x06, 0xD0}, {}, false},
      {"truncated after a key", join({ctaphid, {0x06, 0xD0}}), {{0xF1D0, 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HIDReportDescriptor::topLevelUsages(c.descriptor), c.usages);
    EXPECT_EQ(HIDReportDescriptor::declaresFido(c.descriptor), c.fido);
  }
}

TEST(HIDDeviceAttributes, FallBackWhereSysfsSaysNothingUsable) {
  struct Case {
    const char* name;
    HIDDeviceAttributes in;
    std::string productName;
    std::int64_t vendor;
    std::int64_t product;
  };
  const std::vector<Case> cases{
      {"complete", {"Soft Key", "1050", "0407", "/devices/usb1/1-2"}, "Soft Key", 0x1050, 0x0407},
      {"no product string", {std::nullopt, "1050", "0407", "/devices/usb1/1-2"}, "FIDO Key", 0x1050, 0x0407},
      {"empty product string", {"", "1050", "0407", "/devices/usb1/1-2"}, "FIDO Key", 0x1050, 0x0407},
      {"ids that are not hex", {"K", "zz", "12345678901", "/d"}, "K", 0, 0},
      {"ids with a line feed", {"K", "20a0\n", " 4287", "/d"}, "K", 0x20a0, 0x4287},
      {"no USB parent", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "FIDO Key", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HIDDeviceInfo info = c.in.info();
    EXPECT_EQ(info.name, c.productName);
    EXPECT_EQ(info.vendorID, c.vendor);
    EXPECT_EQ(info.productID, c.product);
  }
}

TEST(HIDDeviceAttributes, LocationIsStablePerPortAndZeroWithoutAPath) {
  const auto port = [](const char* path) { return HIDDeviceAttributes{"K", "1", "2", path}.info().registryID; };
  EXPECT_EQ(port("/devices/pci0000:00/usb1/1-2"), port("/devices/pci0000:00/usb1/1-2"));
  EXPECT_NE(port("/devices/pci0000:00/usb1/1-2"), port("/devices/pci0000:00/usb1/1-3"));
  EXPECT_NE(port("/devices/pci0000:00/usb1/1-2"), 0u);
  EXPECT_EQ((HIDDeviceAttributes{"K", "1", "2", std::nullopt}.info().registryID), 0u);
  EXPECT_EQ(locationIDFromPath(""), 0u);
}
