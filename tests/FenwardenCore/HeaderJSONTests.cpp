// The header's JSON form: required keys, version rules, kinds of values,
// unknown keys carried through, and the exact shape of the written text.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/JSONText.hpp"
#include "FenwardenCore/HeaderFixtures.hpp"

namespace kavri {
namespace {

using testing::bytesOf;
using testing::sampleHeader;
using testing::text;
using Object = JSONValue::Object;

Header decode(std::string_view json) { return HeaderBytes::deserialize(bytesOf(json)); }

std::string encode(const Header& h) { return text(HeaderBytes::serialize(h)); }

// The error a document ends in, or none when it reads.
std::optional<FenwardenError> decodeError(std::string_view json) {
  return testing::errorOf([&] { decode(json); });
}

// The sample header's JSON after an edit of its tree.
std::string edited(const std::function<void(Object&)>& edit) {
  // The edit works on the JSON tree and not on a Header, so it can make documents no Header could
  // express, such as a missing key or a value of the wrong kind. Each call starts from a fresh
  // sample.
  JSONValue tree = JSONText::read(HeaderBytes::serialize(sampleHeader()));
  edit(*tree.asObject());
  return JSONText::write(tree);
}

// The key must be there already, since at() throws for a missing one; only operator[] on the
// returned object adds keys.
Object& child(Object& o, const std::string& key) { return *o.at(key).asObject(); }
// In the default sample this is u-01, the key unlocker, which is why the edits below find a label
// and a created_at in it.
Object& firstUnlocker(Object& o) { return *(*o.at("unlockers").asArray())[0].asObject(); }

const FenwardenError corrupt = FenwardenError::headerCorrupt(false);

// The first two documents lack nearly every required key, and the second has a label of the wrong
// kind, yet both must be reported by their version. Only integers above the supported version
// count as unsupported; 0, negative numbers and other kinds are corruption. 1.0 is refused too,
// because it reads as a number and not as an integer.
TEST(HeaderJSON, VersionIsCheckedBeforeAnythingElse) {
  // Takes a JSONValue and not an int, so that null, text and fractions can stand in the version's
  // place.
  const auto withVersion = [](JSONValue v) {
    return edited([&](Object& o) { o["version"] = v; });
  };
  const auto withoutVersion = edited([](Object& o) { o.erase("version"); });
  const struct {
    std::string json;
    FenwardenError expected;
  } cases[] = {
      {R"({"version": 2})", FenwardenError::unsupportedHeaderVersion(2)},
      {R"({"version": 9223372036854775807, "label": 5})",
       FenwardenError::unsupportedHeaderVersion(std::numeric_limits<std::int64_t>::max())},
      {withVersion(JSONValue::integer(2)), FenwardenError::unsupportedHeaderVersion(2)},
      {withVersion(JSONValue::integer(0)), corrupt},
      {withVersion(JSONValue::integer(-1)), corrupt},
      {withVersion(JSONValue::null()), corrupt},
      {withVersion(JSONValue::string("1")), corrupt},
      {withVersion(JSONValue::number(1.0)), corrupt},
      {withVersion(JSONValue::number(2.5)), corrupt},
      {withoutVersion, corrupt},
      // Beyond 64 signed bits a version is no integer at all.
      {R"({"version": 18446744073709551615})", corrupt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.json), c.expected) << c.json;
}

// Each case breaks one rule in an otherwise valid header, so the error can only come from that
// rule. An optional key is still bound to its kind: an unlocker's label may be absent or null, but
// not a bool. Nor are kinds converted: require_pin 1 is not true, and size_mb "10" is not 10.
TEST(HeaderJSON, EveryRuleBreakEndsAsUnrecoverableCorruption) {
  using Edit = std::function<void(Object&)>;
  const struct {
    const char* what;
    Edit edit;
  } cases[] = {
      {"no format", [](Object& o) { o.erase("format"); }},
      {"null vault_id", [](Object& o) { o["vault_id"] = JSONValue::null(); }},
      {"no label", [](Object& o) { o.erase("label"); }},
      {"no created_at", [](Object& o) { o.erase("created_at"); }},
      {"no cipher", [](Object& o) { o.erase("cipher"); }},
      {"no kdf", [](Object& o) { o.erase("kdf"); }},
      {"no volume", [](Object& o) { o.erase("volume"); }},
      {"no policy", [](Object& o) { o.erase("policy"); }},
      {"null unlockers", [](Object& o) { o["unlockers"] = JSONValue::null(); }},
      {"label is a number", [](Object& o) { o["label"] = JSONValue::integer(5); }},
      {"volume is text", [](Object& o) { o["volume"] = JSONValue::string("x"); }},
      {"unlockers is an object", [](Object& o) { o["unlockers"] = JSONValue::object({}); }},
      {"unlocker is text", [](Object& o) { o["unlockers"] = JSONValue::array({JSONValue::string("u-01")}); }},
      {"no volume type", [](Object& o) { child(o, "volume").erase("type"); }},
      {"null volume fs", [](Object& o) { child(o, "volume")["fs"] = JSONValue::null(); }},
      {"no size_mb", [](Object& o) { child(o, "volume").erase("size_mb"); }},
      {"size_mb 1.5", [](Object& o) { child(o, "volume")["size_mb"] = JSONValue::number(1.5); }},
      {"size_mb as text", [](Object& o) { child(o, "volume")["size_mb"] = JSONValue::string("10"); }},
      {"require_pin 1", [](Object& o) { child(o, "policy")["require_pin"] = JSONValue::integer(1); }},
      {"grace as text", [](Object& o) { child(o, "policy")["grace_period_sec"] = JSONValue::string("5"); }},
      {"no unlocker id", [](Object& o) { firstUnlocker(o).erase("id"); }},
      {"no unlocker type", [](Object& o) { firstUnlocker(o).erase("type"); }},
      {"type upper case", [](Object& o) { firstUnlocker(o)["type"] = JSONValue::string("FIDO2-HMAC-SECRET"); }},
      {"type trailing blank", [](Object& o) { firstUnlocker(o)["type"] = JSONValue::string("fido2-prf "); }},
      {"unknown type", [](Object& o) { firstUnlocker(o)["type"] = JSONValue::string("password"); }},
      {"no hkdf_salt", [](Object& o) { firstUnlocker(o).erase("hkdf_salt"); }},
      {"label is a bool", [](Object& o) { firstUnlocker(o)["label"] = JSONValue::boolean(true); }},
      {"no wrapped_vmk", [](Object& o) { firstUnlocker(o).erase("wrapped_vmk"); }},
      {"null wrapped_vmk", [](Object& o) { firstUnlocker(o)["wrapped_vmk"] = JSONValue::null(); }},
      {"no nonce", [](Object& o) { child(firstUnlocker(o), "wrapped_vmk").erase("nonce"); }},
      {"null ciphertext",
       [](Object& o) { child(firstUnlocker(o), "wrapped_vmk")["ciphertext_and_tag"] = JSONValue::null(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(edited(c.edit)), corrupt) << c.what;
}

TEST(HeaderJSON, UnreadableDocumentsEndAsUnrecoverableCorruption) {
  // A known good text, so that cutting it in half or adding " x" after its end is the only thing
  // wrong with those two cases.
  const std::string valid = encode(sampleHeader());
  // The last case, 100000 open brackets, must end in an ordinary error and not exhaust the stack
  // by recursion.
  const std::string cases[] = {
      "",
      "   ",
      "[1]",
      "\"text\"",
      "null",
      valid.substr(0, valid.size() / 2),
      valid + " x",
      R"({"version": 1, "label": "\ud800"})",                   // lone surrogate
      "{\"version\": 1, \"label\": \"\xC3\x28\"}",              // invalid UTF-8
      R"({"version": 1, "x": 1e400})",                          // no finite value
      R"({"version": 1, "x": NaN})",
      R"({"version": 1,})",
      std::string(100000, '['),
  };
  // The message is cut to 60 characters because one of the documents is 100000 long.
  for (const auto& json : cases) EXPECT_EQ(decodeError(json), corrupt) << json.substr(0, 60);
}

TEST(HeaderJSON, NestingIsLimited) {
  // The top-level object is the first level, so depth 3 needs two arrays: "deep": [[]].
  const auto nested = [](std::size_t depth) {  // depth counts the top-level object
    std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    // The text starts with the opening brace, so position 1 is just inside the object. The comma
    // at the end joins the new key to the sample's own keys that follow.
    return edited([](Object&) {}).insert(1, "\"deep\": " + inner + ",");
  };
  // The limit itself still reads, one level more does not. The deep value sits under an unknown
  // key, so the limit holds for content the header has no field for.
  EXPECT_EQ(decodeError(nested(JSONText::maxDepth)), std::nullopt);
  EXPECT_EQ(decodeError(nested(JSONText::maxDepth + 1)), corrupt);
}

TEST(HeaderJSON, AbsentPolicyValuesReadAsDefaultsAndAreWrittenBack) {
  // The policy object is required, as the rule breaks above show, but each of its keys may be
  // missing.
  const Header h = decode(edited([](Object& o) { o["policy"] = JSONValue::object({}); }));
  EXPECT_TRUE(h.policy.requirePIN);
  EXPECT_EQ(h.policy.gracePeriodSec, 0);
  EXPECT_TRUE(h.policy.lockOnSleep);
  // The tree is a temporary that ends with this statement, so the policy object is copied out of
  // it; a reference would dangle.
  const auto policy = *JSONText::read(encode(h)).asObject()->at("policy").asObject();
  // All three defaults are written out, and no other key appears.
  EXPECT_EQ(policy.size(), 3u);
  EXPECT_EQ(policy.at("require_pin"), JSONValue::boolean(true));
  EXPECT_EQ(policy.at("grace_period_sec"), JSONValue::integer(0));
  EXPECT_EQ(policy.at("lock_on_sleep"), JSONValue::boolean(true));

  // Replaces the whole policy object, which leaves grace_period_sec out. A null reads like an
  // absent key and gives the default true, while an explicit false is kept.
  const Header nulls = decode(edited([](Object& o) {
    child(o, "policy") = {{"require_pin", JSONValue::null()}, {"lock_on_sleep", JSONValue::boolean(false)}};
  }));
  EXPECT_TRUE(nulls.policy.requirePIN);
  EXPECT_FALSE(nulls.policy.lockOnSleep);
}

TEST(HeaderJSON, RoundTripsEveryField) {
  // The recovery unlocker comes first and u-02 is entry 2, so the comparison also covers the order
  // of the list.
  Header h = sampleHeader({"u-recovery", "u-01", "u-02"});
  // Each value differs from its default, so a field lost on the way would show. The negative grace
  // period must come back as it is, neither refused nor raised to 0.
  h.policy = Policy{.requirePIN = false, .gracePeriodSec = -5, .lockOnSleep = false};
  h.unlockers[2].type = UnlockerType::fido2PRF;
  h.unlockers[2].label.reset();
  h.unlockers[2].createdAt.reset();
  // Mixes characters JSON must escape (quote, backslash, control characters) with UTF-8 sequences
  // of two, three and four bytes.
  h.label = "Ünïcödé \"quoted\" / back\\slash \t\n\u0001 — 🔑";
  EXPECT_EQ(decode(encode(h)), h);
  EXPECT_EQ(decode(encode(h)).policy.gracePeriodSec, -5);
}

TEST(HeaderJSON, NullOptionalsReadAsAbsentAndAreNotWritten) {
  const Header h = decode(edited([](Object& o) {
    firstUnlocker(o)["label"] = JSONValue::null();
    firstUnlocker(o)["created_at"] = JSONValue::null();
  }));
  EXPECT_EQ(h.unlockers[0].label, std::nullopt);
  EXPECT_EQ(h.unlockers[0].createdAt, std::nullopt);
  const std::string json = encode(h);
  // The tree must outlive the reference into it.
  const JSONValue tree = JSONText::read(json);
  const auto& written = *(*tree.asObject()->at("unlockers").asArray())[0].asObject();
  EXPECT_EQ(written.count("label"), 0u);
  EXPECT_EQ(written.count("created_at"), 0u);
  // Nothing in the sample contains these four letters, so a hit anywhere would be a null the
  // writer put there.
  EXPECT_EQ(json.find("null"), std::string::npos);
}

TEST(HeaderJSON, UnknownKeysSurviveWithTheirKinds) {
  const JSONValue tree = JSONValue::object({{"inner",
                                             JSONValue::array({JSONValue::integer(1), JSONValue::number(2.5),
                                                               JSONValue::string("s"), JSONValue::null(),
                                                               JSONValue::boolean(true)})}});
  const Header h = decode(edited([&](Object& o) {
    o["x"] = tree;
    o["big"] = JSONValue::integer(0);  // replaced below in the text
    child(o, "volume")["v_extra"] = JSONValue::number(3.0);
    child(o, "policy")["p_extra"] = JSONValue::array({});
    firstUnlocker(o)["u_extra"] = JSONValue::string("kept");
    // Unlike the header, volume, policy and unlocker, wrapped_vmk does not carry unknown keys:
    // this one reads without an error but is gone from the written text.
    child(firstUnlocker(o), "wrapped_vmk")["w_extra"] = JSONValue::string("dropped");
  }));
  EXPECT_EQ(h.extra.at("x"), tree);
  EXPECT_EQ(h.volume.extra.at("v_extra"), JSONValue::number(3.0));
  EXPECT_EQ(h.policy.extra.at("p_extra"), JSONValue::array({}));
  EXPECT_EQ(h.unlockers[0].extra.at("u_extra"), JSONValue::string("kept"));

  const Header again = decode(encode(h));
  EXPECT_EQ(again, h);
  // Written as "3" the value would come back as an integer, so the kind is checked as well as the
  // value.
  EXPECT_EQ(again.volume.extra.at("v_extra").kind(), JSONValue::Kind::number);  // "3.0", not "3"
  EXPECT_EQ(encode(again).find("w_extra"), std::string::npos);
  // A known key that also landed in extra would be held in two places, with no rule for which one
  // is written.
  for (const auto& [key, value] : again.extra) EXPECT_EQ(std::count(Header::knownKeys.begin(), Header::knownKeys.end(), key), 0);
}

TEST(HeaderJSON, NumbersKeepTheirKind) {
  // A numeral with a fraction or an exponent is a number even when its value is whole. One without
  // them is an integer as long as it fits 64 signed bits: 9223372036854775807 still does, while
  // 9223372036854775808 becomes a double, which may round it.
  const struct {
    const char* numeral;
    JSONValue expected;
  } cases[] = {
      {"3", JSONValue::integer(3)},
      {"-3", JSONValue::integer(-3)},
      {"3.5", JSONValue::number(3.5)},
      {"1.0", JSONValue::number(1.0)},
      {"1e2", JSONValue::number(100.0)},
      {"9223372036854775807", JSONValue::integer(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", JSONValue::integer(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", JSONValue::number(9223372036854775808.0)},
      {"18446744073709551615", JSONValue::number(18446744073709551615.0)},
      {"-9223372036854775809", JSONValue::number(-9223372036854775809.0)},
  };
  for (const auto& c : cases) {
    std::string json = edited([](Object&) {});
    // The numeral goes in as text, because building it as a JSONValue would already settle the
    // kind that the reader is to choose.
    json.insert(1, std::string("\"n\": ") + c.numeral + ",");
    const Header h = decode(json);
    EXPECT_EQ(h.extra.at("n"), c.expected) << c.numeral;
    EXPECT_EQ(decode(encode(h)).extra.at("n"), c.expected) << c.numeral << " after a write";
  }
}

// The kind is part of equality, so integer 1 and number 1.0 differ, and a key holding null differs
// from a missing key.
TEST(HeaderJSON, EqualityIncludesUnknownKeys) {
  Header a = sampleHeader();
  Header b = a;
  a.extra["x"] = JSONValue::integer(1);
  b.extra["x"] = JSONValue::integer(2);
  EXPECT_NE(a, b);
  b.extra["x"] = JSONValue::number(1.0);
  EXPECT_NE(a, b);
  b.extra["x"] = JSONValue::integer(1);
  EXPECT_EQ(a, b);
  b.unlockers[0].extra["y"] = JSONValue::null();
  EXPECT_NE(a, b);

  const JSONValue nan = JSONValue::number(std::nan(""));
  // NaN is unequal even to itself, so equality must not take a shortcut for the same object.
  EXPECT_NE(nan, nan);
}

TEST(HeaderJSON, UnlockerQueries) {
  Header h = sampleHeader({"u-recovery", "u-01", "u-02"});
  // One unlocker of each FIDO type, so the query must accept both, skip the recovery phrase and
  // keep the header's order.
  h.unlockers[2].type = UnlockerType::fido2PRF;
  const auto fido = h.fidoUnlockers();
  ASSERT_EQ(fido.size(), 2u);
  EXPECT_EQ(fido[0].id, "u-01");
  EXPECT_EQ(fido[1].id, "u-02");

  // With two recovery unlockers in the list, the first one in order is returned.
  h.unlockers.push_back(testing::sampleRecoveryUnlocker());
  h.unlockers.back().id = "u-recovery-2";
  EXPECT_EQ(h.recoveryUnlocker()->id, "u-recovery");

  // An empty list is a valid header, unlike a null or an object in its place.
  const Header none = decode(edited([](Object& o) { o["unlockers"] = JSONValue::array({}); }));
  EXPECT_TRUE(none.unlockers.empty());
  EXPECT_TRUE(none.fidoUnlockers().empty());
  EXPECT_EQ(none.recoveryUnlocker(), std::nullopt);
}

TEST(HeaderJSON, UnlockerTypesReadOnlyFromTheirExactText) {
  const struct {
    std::string_view text;
    std::optional<UnlockerType> type;
  } cases[] = {
      {"fido2-hmac-secret", UnlockerType::fido2HmacSecret},
      {"fido2-prf", UnlockerType::fido2PRF},
      {"recovery-phrase", UnlockerType::recoveryPhrase},
      {"Recovery-Phrase", std::nullopt},
      {"fido2-prf ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unlockerTypeFromRawText(c.text), c.type) << c.text;
    // The way back from type to text is checked only for texts that name a type; the others have
    // none.
    if (c.type) {
      EXPECT_EQ(rawText(*c.type), c.text);
    }
  }
}

// Fixes the written form byte for byte: keys sorted at each level, two blanks of indent, an empty
// object on one line, slashes escaped and no line break at the end. The cipher, format, kdf,
// version and policy values are not set here and come from the defaults of Header.
TEST(HeaderJSON, WritesPrettySortedTextWithEscapedSlashes) {
  Header h;
  h.vaultID = "v/1";
  h.label = "A/B";
  h.createdAt = "t";
  h.volume = VolumeSpec{.type = "sparsebundle", .fs = "APFS", .sizeMB = 10};
  h.unlockers = {Unlocker{.id = "u-recovery",
                          .type = UnlockerType::recoveryPhrase,
                          .hkdfSalt = "h",
                          .wrappedVMK = {.nonce = "n", .ciphertextAndTag = "c"}}};
  // The two names sort before and after all the known keys, which shows that unknown keys are
  // merged into the order and not appended.
  h.extra = {{"zeta", JSONValue::array({JSONValue::integer(1), JSONValue::number(2.5)})},
             {"alpha", JSONValue::object({})}};
  EXPECT_EQ(encode(h), R"({
  "alpha": {},
  "cipher": "aes-256-gcm",
  "created_at": "t",
  "format": "kavri-header",
  "kdf": "hkdf-sha256",
  "label": "A\/B",
  "policy": {
    "grace_period_sec": 0,
    "lock_on_sleep": true,
    "require_pin": true
  },
  "unlockers": [
    {
      "hkdf_salt": "h",
      "id": "u-recovery",
      "type": "recovery-phrase",
      "wrapped_vmk": {
        "ciphertext_and_tag": "c",
        "nonce": "n"
      }
    }
  ],
  "vault_id": "v\/1",
  "version": 1,
  "volume": {
    "fs": "APFS",
    "size_mb": 10,
    "type": "sparsebundle"
  },
  "zeta": [
    1,
    2.5
  ]
})");
}

// Infinity and NaN have no JSON numeral, and text must be valid UTF-8, so the writer throws a
// JSONError and gives out no document.
TEST(HeaderJSON, WriterRefusesWhatJSONCannotHold) {
  Header h = sampleHeader();
  h.extra["bad"] = JSONValue::number(std::numeric_limits<double>::infinity());
  EXPECT_THROW(HeaderBytes::serialize(h), JSONError);
  h.extra["bad"] = JSONValue::number(std::nan(""));
  EXPECT_THROW(HeaderBytes::serialize(h), JSONError);
  // Takes the bad number out again, so that the next throw can only come from the label.
  h.extra.clear();
  h.label = "\xC3";  // a lone lead byte
  EXPECT_THROW(HeaderBytes::serialize(h), JSONError);
}

TEST(HeaderJSON, StringEscapesRoundTrip) {
  // The first sample needs its length of 8, since a plain C string would end at the zero byte
  // after "nul". The last two are a four-byte character and U+2028, a line separator that JSON
  // allows unescaped.
  const std::string samples[] = {std::string("nul\0byte", 8), "\x1f\x7f", "\"\\/", "\xF0\x9F\x94\x91", "\xE2\x80\xA8"};
  for (const auto& s : samples) {
    const std::string json = JSONText::write(JSONValue::string(s));
    EXPECT_EQ(JSONText::read(json), JSONValue::string(s)) << json;
  }
  EXPECT_EQ(JSONText::write(JSONValue::string(std::string("\0\x1f", 2))), "\"\\u0000\\u001f\"");
}

TEST(HeaderJSON, RepeatedKeyKeepsTheLastValue) {
  // The second label is added to the text because the tree holds one value per key and could not
  // express the repetition.
  std::string json = edited([](Object&) {});
  json.insert(1, "\"label\": \"first\",");
  EXPECT_EQ(decode(json).label, "KAVRI");  // the sample's own "label" comes later
}

}  // namespace
}  // namespace kavri
