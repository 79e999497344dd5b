// The one property-list wrapper: what each accessor answers for each kind of
// value (a value of another kind counts as absent), and lists built here
// reading back the same from XML and from the binary form.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "SystemKit/PropertyList.hpp"

namespace kavri {
namespace {

// The integer 4294967296 is 2^32, one more than 32 unsigned bits can hold, so it fits the 64-bit
// accessors and not the 32-bit ones. Seven and one are both integers, yet the cases treat them
// differently as booleans. The lists differ in one respect: dicts holds dictionaries alone, while
// mixed ends in a string.
const char* kValues = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>text</key><string>a b</string>
  <key>seven</key><integer>7</integer>
  <key>negative</key><integer>-2</integer>
  <key>one</key><integer>1</integer>
  <key>whole</key><real>8.0</real>
  <key>fraction</key><real>2.75</real>
  <key>yes</key><true/>
  <key>big</key><integer>4294967296</integer>
  <key>dicts</key><array><dict/><dict><key>k</key><string>v</string></dict></array>
  <key>mixed</key><array><dict/><string>x</string></array>
</dict></plist>)";

// Each row looks up one key and asks five accessors for it, so a value that leaks into a wrong
// kind shows up as well as a missing one.
TEST(PropertyList, EachAccessorAnswersOnlyForItsKindOfValue) {
  const auto plist = Plist::parse(std::string_view(kValues));
  ASSERT_TRUE(plist);
  const auto root = plist->root();
  struct Case {
    const char* key;
    std::optional<std::string> string;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> unsignedInteger;
    std::optional<std::int64_t> truncated;
    std::optional<bool> boolean;
  };
  // Empty braces stand for an absent answer. The integer -2 read as unsigned keeps its 64 bits and
  // becomes 2^64 - 2. The real 8.0 has no fraction and so answers as the integer 8, though not as
  // an unsigned one, while 2.75 answers to truncation alone and gives 2. The integer 1 also counts
  // as true, but 7 is no boolean.
  const std::vector<Case> cases{
      {"text", "a b", {}, {}, {}, {}},
      {"seven", {}, 7, 7u, 7, {}},
      {"negative", {}, -2, static_cast<std::uint64_t>(-2), -2, {}},
      {"one", {}, 1, 1u, 1, true},
      {"whole", {}, 8, {}, 8, {}},
      {"fraction", {}, {}, {}, 2, {}},
      {"yes", {}, {}, {}, {}, true},
      {"missing", {}, {}, {}, {}, {}},
      {"dicts", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto node = root[c.key];
    EXPECT_EQ(node.string(), c.string) << c.key;
    EXPECT_EQ(node.integer(), c.integer) << c.key;
    EXPECT_EQ(node.unsignedInteger(), c.unsignedInteger) << c.key;
    EXPECT_EQ(node.truncatedNumber(), c.truncated) << c.key;
    EXPECT_EQ(node.boolean(), c.boolean) << c.key;
  }
  // The narrow accessors answer nothing when the value does not fit, instead of cutting it down:
  // the low 32 bits of 2^32 would read as 0.
  EXPECT_EQ(root["big"].int32(), std::nullopt);
  EXPECT_EQ(root["big"].uint32(), std::nullopt);
  // Unlike the 64-bit unsigned accessor, this one does not wrap a negative number.
  EXPECT_EQ(root["negative"].uint32(), std::nullopt);
  EXPECT_EQ(root["negative"].int32(), -2);
  EXPECT_FALSE(root["missing"].exists());
  // Looking up a key in a string yields an absent node, so lookups can be chained without testing
  // each step.
  EXPECT_FALSE(root["text"]["anything"].exists());

  // The assertion must come first, because the next line dereferences the optional.
  ASSERT_TRUE(root["dicts"].dictionaries());
  EXPECT_EQ((*root["dicts"].dictionaries())[1]["k"].string(), "v");
  EXPECT_FALSE(root["mixed"].dictionaries()) << "one element that is no dictionary makes the list absent";
  ASSERT_TRUE(root["mixed"].asArray());
  EXPECT_EQ(root["mixed"].count(), 2u);
  EXPECT_EQ(root["mixed"].item(1).string(), "x");
  // The list has two elements, so index 2 is the first one past its end and gives an absent node.
  EXPECT_FALSE(root["mixed"].item(2).exists());
  EXPECT_FALSE(root["text"].asArray());
  EXPECT_EQ(root["text"].count(), 0u);
}

TEST(PropertyList, BuiltListsReadBackTheSameFromXMLAndBinary) {
  // The size is 250 * 2^30, too large for 32 bits, so a narrowed integer would not survive the
  // round trip.
  const auto built = Plist::dict()
                         .set("name", "KAVRI")
                         .set("size", std::int64_t{268435456000})
                         .set("read-only", true)
                         .set("items", Plist::array().append(Plist::dict().set("path", std::string("/a b"))));
  const std::string xml = built.toXml();

  // The same list in the binary form, as libplist writes it.
  plist_t parsed = nullptr;
  // Calling libplist directly checks the built XML with a second reader, not just with the wrapper
  // that wrote it.
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &parsed);
  ASSERT_NE(parsed, nullptr);
  char* binary = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(parsed, &binary, &length);
  plist_free(parsed);
  ASSERT_NE(binary, nullptr);
  // The bytes are copied out before libplist's buffer is freed, so the vector stays valid for the
  // parse below.
  const std::vector<std::uint8_t> binaryBytes(binary, binary + length);
  plist_to_bin_free(binary);

  for (const auto& read : {Plist::parse(std::string_view(xml)), Plist::parse(binaryBytes)}) {
    ASSERT_TRUE(read);
    const auto root = read->root();
    EXPECT_EQ(root["name"].string(), "KAVRI");
    EXPECT_EQ(root["size"].integer(), 268435456000);
    EXPECT_EQ(root["read-only"].boolean(), true);
    EXPECT_EQ(root["items"].item(0)["path"].string(), "/a b");
  }
  // Malformed and empty input both come back as an absent list, not as an exception.
  EXPECT_FALSE(Plist::parse(std::string_view("not a property list")));
  EXPECT_FALSE(Plist::parse(std::string_view()));
}

}  // namespace
}  // namespace kavri
