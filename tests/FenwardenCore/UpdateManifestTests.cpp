/*
 * Signs small JSON manifests with a key made at run time and checks which ones the update check
 * accepts, what it reads from them and which exact error refuses the rest. Test data starts as one
 * good set of raw JSON values; a test swaps single values, the text is built from the result,
 * signed, and parsed with the matching public key. Because the signature fits by default, a
 * refusal points at the content, while the signature tests pass their own signature and key list
 * instead. The closing tests call the Base64 decoder, the version type and the platform names
 * directly, without a manifest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "CryptoTestSupport.hpp"
#include "FenwardenCore/UpdateManifest.hpp"
#include "FenwardenCore/UpdateManifestChecks.hpp"
#include "UpdateManifestTestSigner.hpp"

using namespace kavri;
using namespace kavri::testing;
using Platform = UpdateManifest::Platform;

namespace {

// Taken from the checker, so that the good URL and the near misses built around it follow the
// allowed host if it changes.
const std::string kHost(UpdateManifest::allowedHost);
// 64 hex digits in lower case. The case matters: the parsed digest is compared with this very text
// even when the manifest held it in upper case.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Adds the quotes but escapes nothing, so the text must already be valid inside a JSON string.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Raw JSON values by key; a value of "-" leaves the key out.
using Fields = std::map<std::string, std::string>;

// The accepted baseline, so a test that changes one entry knows what caused a refusal. "notes" is
// a key with no counterpart in the expected UpdateInfo; its presence must not disturb the parse.
Fields goodFields() {
  return {{"version", quoted("1.4.2")},   {"url", quoted("https://" + kHost + "/releases/KAVRI-1.4.2.dmg")},
          {"size", "52428800"},           {"sha256", quoted(kDigest)},
          {"minimum_os", quoted("14.0")}, {"notes", quoted("ignored")}};
}

// Lays the changes over the good fields: a known key is replaced, a new one added. The map keeps
// keys sorted, so "minimum_os" comes first and "version" last, whatever order the caller used.
// {"size", "0"} becomes the member "size": 0, while {"size", quoted("0")} would be a JSON string.
std::string manifestText(const Fields& changes) {
  Fields fields = goodFields();
  for (const auto& [k, v] : changes) fields[k] = v;
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    if (v == "-") continue;
    // A size above 1 means that a member already follows the opening brace. Testing the text and
    // not the position keeps the commas right when the first key is left out.
    out += (out.size() > 1 ? ",\n  " : "\n  ") + quoted(k) + ": " + v;
  }
  // OfDuplicateKeysTheLastCounts cuts exactly these last three characters off to reopen the
  // object; change both together.
  return out + "\n}\n";
}

// GoogleTest builds a new fixture for each test, so each test runs with its own fresh key pair.
struct ManifestFixture : ::testing::Test {
  TestSigner signer;
  // Has to stay below signer: members are initialised in the order of declaration, and this one
  // calls signer.publicKey().
  std::vector<std::string> keys{signer.publicKey()};

  // Signs the same bytes it hands over, so an error thrown here has its cause in the text or the
  // platform and not in a wrong signature.
  UpdateInfo parse(const std::string& text, Platform platform = Platform::macos) {
    return UpdateManifest::parse(bytesOf(text), signer.sign(bytesOf(text)), platform, keys);
  }

  // Gives the error of a refused manifest, or none if it was accepted. An empty optional never
  // equals an error, so a wrongly accepted text fails an EXPECT_EQ. Exceptions of other types are
  // not caught and fail the test.
  std::optional<UpdateManifestError> failure(const std::string& text, Platform platform = Platform::macos) {
    try {
      (void)parse(text, platform);
    } catch (const UpdateManifestError& e) {
      return e;
    }
    return std::nullopt;
  }

  // Like failure(), but signature and keys come from the caller and need not belong together or
  // even be well formed.
  std::optional<UpdateManifestError> signatureFailure(const std::string& text, const std::string& signature,
                                                      const std::vector<std::string>& withKeys) {
    try {
      (void)UpdateManifest::parse(bytesOf(text), signature, Platform::macos, withKeys);
    } catch (const UpdateManifestError& e) {
      return e;
    }
    return std::nullopt;
  }
};

// One error for each refused row of SignatureRules, whether the key, the encoding or the signature
// itself is at fault.
const auto kBadSignature = UpdateManifestError::badSignature();

// One changed field and its expected outcome. The value is raw JSON, as in Fields, so "-" leaves
// the key out and a string needs quoted().
struct FieldCase {
  std::string key;
  std::string value;
  std::optional<std::string> error;  // none: accepted
  Platform platform = Platform::macos;
};

}  // namespace

// The digest goes in as upper case and must come out as lower case. The file name is the last part
// of the URL's path, and minimum_os becomes a list of numbers, or none when the key is absent.
TEST_F(ManifestFixture, GoodManifestGivesEveryField) {
  const UpdateInfo info = parse(manifestText({{"sha256", quoted(upper(kDigest))}}));
  const UpdateInfo expected{
      UpdateVersion{1, 4, 2}, "https://" + kHost + "/releases/KAVRI-1.4.2.dmg", "KAVRI-1.4.2.dmg", 52428800, kDigest,
      std::vector<int>{14, 0}};
  EXPECT_EQ(info, expected);
  EXPECT_FALSE(parse(manifestText({{"minimum_os", "-"}})).minimumOS);
}

TEST_F(ManifestFixture, SizeIsCheckedBeforeAnythingElse) {
  std::string exact = manifestText({});
  // Spaces after the closing brace are legal JSON white space, so the text stays a good manifest
  // while it grows to exactly the largest allowed size.
  exact.resize(UpdateManifest::maxManifestBytes, ' ');
  EXPECT_EQ(parse(exact).version, (UpdateVersion{1, 4, 2}));
  // The longer text is correctly signed as well, so its one extra byte is the only reason to
  // refuse it.
  EXPECT_EQ(failure(exact + " "), UpdateManifestError::malformed("Manifest too large."));
  // Too large wins even over an unusable signature.
  EXPECT_EQ(signatureFailure(exact + " ", "", keys), UpdateManifestError::malformed("Manifest too large."));
}

TEST_F(ManifestFixture, SignatureRules) {
  const std::string text = manifestText({});
  const std::string good = signer.sign(bytesOf(text));
  const TestSigner other;
  const TestSigner p384("P-384");
  auto derWithTail = signer.signDER(bytesOf(text));
  // The signature in front of the extra byte is valid; the row that uses this shows that the DER
  // must end where the data ends.
  derWithTail.push_back(0);
  struct Case {
    const char* name;
    std::string signature;
    std::vector<std::string> keys;
    bool accepted;
  };
  // An unusable key is passed over and the next one is tried, so a bad first key does no harm. The
  // P-384 row pairs that key with its own genuine signature, which leaves the curve as the reason
  // for refusal. C2 A0 and E2 80 A8 are U+00A0 and U+2028 in UTF-8: trimming covers more than
  // ASCII blanks, but only at the ends. The raw row holds 64 bytes, valid Base64 but no DER.
  const Case cases[] = {
      {"plain", good, keys, true},
      {"trailing line feed", good + "\n", keys, true},
      {"blanks and CRLF around", "  \t" + good + "\r\n", keys, true},
      {"no-break spaces around", "\xC2\xA0" + good + "\xE2\x80\xA8", keys, true},
      {"second of two keys", good, {other.publicKey(), keys[0]}, true},
      {"first key not base64", good, {"not base64!", keys[0]}, true},
      {"first key not P-256", good, {p384.publicKey(), keys[0]}, true},
      {"first key empty", good, {"", keys[0]}, true},
      {"another key only", good, {other.publicKey()}, false},
      {"a P-384 key only", p384.sign(bytesOf(text)), {p384.publicKey()}, false},
      {"no keys", good, {}, false},
      {"empty signature", "", keys, false},
      {"padding only", "====", keys, false},
      {"not base64", "%%%%", keys, false},
      {"blank inside", good.substr(0, 8) + " " + good.substr(8), keys, false},
      {"DER with a trailing byte", standardBase64(derWithTail), keys, false},
      {"raw r||s", standardBase64(std::vector<std::uint8_t>(64, 7)), keys, false},
      {"signed by another key", other.sign(bytesOf(text)), keys, false},
  };
  for (const auto& c : cases) {
    const auto failed = signatureFailure(text, c.signature, c.keys);
    if (c.accepted) {
      // The streamed message is evaluated only when the expectation fails, that is, when failed
      // holds an error, so the dereference never meets an empty optional.
      EXPECT_FALSE(failed) << c.name << ": " << failed->what();
    } else {
      EXPECT_EQ(failed, kBadSignature) << c.name;
    }
  }
  // One changed byte, even white space, breaks it.
  EXPECT_EQ(signatureFailure(text + " ", good, keys), kBadSignature);
}

TEST(UpdateManifestBase64, SignatureTextIsStrictStandardBase64) {
  EXPECT_EQ(detail::decodeStandardBase64("YQ=="), bytesOf("a"));
  // '+' is 62 and 'w' is 48, in bits 111110 110000; the first eight give 0xFB. The same byte
  // spelled with '-' is refused below.
  EXPECT_EQ(detail::decodeStandardBase64("+w=="), std::vector<std::uint8_t>{0xFB});
  // Empty text decodes to no bytes and is not a decoding failure, yet an empty signature is still
  // refused in SignatureRules.
  EXPECT_EQ(detail::decodeStandardBase64(""), std::vector<std::uint8_t>{});
  // The line feed is refused here although a signature may end in one, so trimming is no part of
  // this decoder. "Y===" carries only six bits, too few for a byte.
  for (const char* bad : {"YQ", "-w==", "_w==", "YQ==\n", "Y===", "YQ=a"}) {
    EXPECT_FALSE(detail::decodeStandardBase64(bad)) << bad;
  }
}

TEST_F(ManifestFixture, OnlyASignedObjectIsReadAsJSON) {
  const auto notObject = UpdateManifestError::malformed("Not a JSON object.");
  EXPECT_EQ(failure("[1, 2]"), notObject);
  EXPECT_EQ(failure(""), notObject);
  EXPECT_EQ(failure("{\"version\": \"1.0.0\""), notObject);
  EXPECT_EQ(failure("{} {}"), notObject);
  // The byte FF cannot occur in UTF-8, so this text fails as JSON before a field is looked at.
  EXPECT_EQ(failure("{\"x\": \"\xFF\"}"), notObject);
  // An empty object passes the JSON step and then stops at the version, the first field checked.
  EXPECT_EQ(failure("{}"), UpdateManifestError::invalid("Bad version."));
  // Deep nesting is bounded by the size limit and must not exhaust the stack.
  EXPECT_EQ(failure(std::string(30000, '[') + std::string(30000, ']')), notObject);
  // The nesting sits under a key that is no manifest field: the document must parse whole, and
  // only then is the missing version reported.
  EXPECT_EQ(failure("{\"a\": " + std::string(30000, '[') + std::string(30000, ']') + "}"),
            UpdateManifestError::invalid("Bad version."));
}

// Each row changes one field of the good manifest, so the message names the rule that the row
// breaks.
TEST_F(ManifestFixture, FieldRules) {
  // Versions are three runs of one to nine ASCII digits. D9 A1 is an Arabic-Indic digit one in
  // UTF-8 and does not count; leading zeros, as in "010", do.
  const std::string badVersion = "Bad version.";
  const std::string badURL = "Download URL is not allowed.";
  // Reported once the URL itself has passed: "a%20b.dmg" is a fine URL but no fine name. The limit
  // is 100 characters with the extension: 96 + 4 passes, 97 + 4 does not. The extension must fit
  // the platform, in either case.
  const std::string badName = "Bad installer file name.";
  // Accepted from 1 to 1073741824, which is 2^30. 18446744073709551616 is 2^64, one more than 64
  // bits hold, and must not wrap round. 1024.0 and 1e3 are whole in value but not written as
  // integers.
  const std::string badSize = "Bad size.";
  const std::string badDigest = "Bad sha256.";
  // Two to four parts are accepted. The key may be missing, but a null is refused.
  const std::string badMinimum = "Bad minimum_os.";
  const std::string base = "https://" + kHost + "/r/";
  const FieldCase cases[] = {
      {"version", quoted("1.2"), badVersion},
      {"version", quoted("1.2.3.4"), badVersion},
      {"version", quoted(" 1.2.3"), badVersion},
      {"version", quoted("1.2.3 "), badVersion},
      {"version", quoted("1.2.x"), badVersion},
      {"version", quoted("1234567890.0.0"), badVersion},
      {"version", quoted("\xD9\xA1.2.3"), badVersion},
      {"version", "123", badVersion},
      {"version", "null", badVersion},
      {"version", "-", badVersion},
      {"version", quoted("999999999.0.010"), std::nullopt},

      {"url", quoted("HTTPS://" + kHost + "/r/a.dmg"), badURL},
      {"url", quoted("http://" + kHost + "/r/a.dmg"), badURL},
      {"url", quoted("https://downloads.example.org/r/a.dmg"), badURL},
      {"url", quoted("https://" + kHost + ".example.org/r/a.dmg"), badURL},
      {"url", quoted("https://example.org/" + kHost + "/a.dmg"), badURL},
      {"url", quoted("https://example.org#@" + kHost + "/a.dmg"), badURL},
      {"url", quoted("https://user@" + kHost + "/r/a.dmg"), badURL},
      {"url", quoted("https://user:secret@" + kHost + "/r/a.dmg"), badURL},
      {"url", quoted("https://@" + kHost + "/r/a.dmg"), badURL},
      {"url", quoted("https://" + kHost + ":8443/r/a.dmg"), badURL},
      {"url", quoted("https://" + kHost + ":443x/r/a.dmg"), badURL},
      {"url", quoted(base + "a b.dmg"), badURL},
      {"url", quoted(base + "a%2.dmg"), badURL},
      {"url", quoted(base + "\xC3\xA4.dmg"), badURL},
      {"url", quoted("https:" + kHost + "/a.dmg"), badURL},
      {"url", quoted("/r/a.dmg"), badURL},
      {"url", "42", badURL},
      {"url", "-", badURL},
      {"url", quoted("https://" + upper(kHost) + "/r/a.dmg"), std::nullopt},
      {"url", quoted("https://" + kHost + ":443/r/a.dmg"), std::nullopt},
      {"url", quoted("https://" + kHost + ":/r/a.dmg"), std::nullopt},
      {"url", quoted(base + "a.dmg?channel=beta#top"), std::nullopt},

      {"url", quoted(base), badName},
      {"url", quoted("https://" + kHost), badName},
      {"url", quoted(base + ".dmg"), badName},
      {"url", quoted(base + "_a.dmg"), badName},
      {"url", quoted(base + "a%20b.dmg"), badName},
      {"url", quoted(base + "a.dmg.zip"), badName},
      {"url", quoted(base + std::string(96, 'a') + ".dmg"), std::nullopt},
      {"url", quoted(base + std::string(97, 'a') + ".dmg"), badName},
      {"url", quoted(base + "KAVRI.DMG"), std::nullopt},
      {"url", quoted(base + "KAVRI.DMG"), badName, Platform::windows},
      {"url", quoted(base + "Setup.exe"), std::nullopt, Platform::windows},
      {"url", quoted(base + "Setup.exe"), badName},
      {"url", quoted(base + "kavri_1.4.2_amd64.deb"), std::nullopt, Platform::linux},
      {"url", quoted(base + "KAVRI.DEB"), std::nullopt, Platform::linux},
      {"url", quoted(base + "KAVRI.dmg"), badName, Platform::linux},
      {"url", quoted(base + "kavri.deb.gz"), badName, Platform::linux},
      {"url", quoted(base + "kavri.deb"), badName},

      {"size", "0", badSize},
      {"size", "-1", badSize},
      {"size", "1073741825", badSize},
      {"size", "18446744073709551616", badSize},
      {"size", "1024.0", badSize},
      {"size", "1e3", badSize},
      {"size", quoted("1024"), badSize},
      {"size", "true", badSize},
      {"size", "null", badSize},
      {"size", "-", badSize},
      {"size", "1", std::nullopt},
      {"size", "1073741824", std::nullopt},

      {"sha256", quoted(kDigest.substr(1)), badDigest},
      {"sha256", quoted(kDigest + "0"), badDigest},
      {"sha256", quoted("g" + kDigest.substr(1)), badDigest},
      {"sha256", "-", badDigest},

      {"minimum_os", quoted("14"), badMinimum},
      {"minimum_os", quoted("14."), badMinimum},
      {"minimum_os", quoted("1.2.3.4.5"), badMinimum},
      {"minimum_os", "null", badMinimum},
      {"minimum_os", "14", badMinimum},
      {"minimum_os", quoted("14.1.2.3"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto failed = failure(manifestText({{c.key, c.value}}), c.platform);
    if (c.error) {
      EXPECT_EQ(failed, UpdateManifestError::invalid(*c.error)) << c.key << " = " << c.value;
    } else {
      EXPECT_FALSE(failed) << c.key << " = " << c.value << ": " << failed->what();
    }
  }
}

// Numbers lose their leading zeros, while the URL is kept as written, with port, query and
// fragment. The file name leaves out query and fragment and keeps its upper-case extension.
TEST_F(ManifestFixture, ReadValuesKeepTheManifestsMeaning) {
  const auto info = parse(manifestText({{"version", quoted("01.002.0003")},
                                        {"url", quoted("https://" + kHost + ":443/r/Setup.DMG?x=1#y")},
                                        {"minimum_os", quoted("14.1.2.3")}}));
  EXPECT_EQ(info.version, (UpdateVersion{1, 2, 3}));
  EXPECT_EQ(info.version.description(), "1.2.3");
  EXPECT_EQ(info.url, "https://" + kHost + ":443/r/Setup.DMG?x=1#y");
  EXPECT_EQ(info.fileName, "Setup.DMG");
  EXPECT_EQ(info.minimumOS, (std::vector<int>{14, 1, 2, 3}));
  // The first failing step decides the error.
  EXPECT_EQ(failure(manifestText({{"version", "1"}, {"url", "1"}})), UpdateManifestError::invalid("Bad version."));
  // Both values are bad, and the size is reported because it is checked before the digest.
  EXPECT_EQ(failure(manifestText({{"size", "0"}, {"sha256", "0"}})), UpdateManifestError::invalid("Bad size."));
}

TEST_F(ManifestFixture, OfDuplicateKeysTheLastCounts) {
  // Drops the closing "\n}\n" and appends a second version after the first, 1.4.2. The map behind
  // manifestText could not hold the same key twice.
  const std::string text = manifestText({}).substr(0, manifestText({}).size() - 3) + ",\n  \"version\": \"2.0.0\"\n}\n";
  EXPECT_EQ(parse(text).version, (UpdateVersion{2, 0, 0}));
}

TEST(UpdateVersion, ParsesOnlyThreeDigitRuns) {
  EXPECT_EQ(UpdateVersion::parse("1.2.3"), (UpdateVersion{1, 2, 3}));
  EXPECT_EQ(UpdateVersion::parse("007.000.010"), (UpdateVersion{7, 0, 10}));
  // Nine digits are the most a part may have; the largest, 999999999, still fits a signed 32-bit
  // integer.
  EXPECT_EQ(UpdateVersion::parse("999999999.999999999.999999999"), (UpdateVersion{999999999, 999999999, 999999999}));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "+1.2.3", "1.2.-3", "1.2.3\n",
                          "1000000000.0.0", "a.b.c", "1,2,3"}) {
    EXPECT_FALSE(UpdateVersion::parse(bad)) << bad;
  }
}

TEST(UpdateVersion, OrdersByMajorThenMinorThenPatch) {
  // Parts compare as numbers: as text, "10" would sort before "9".
  EXPECT_GT((UpdateVersion{1, 2, 10}), (UpdateVersion{1, 2, 9}));
  EXPECT_GT((UpdateVersion{2, 0, 0}), (UpdateVersion{1, 99, 99}));
  EXPECT_LT((UpdateVersion{1, 3, 0}), (UpdateVersion{1, 10, 0}));
  const UpdateVersion a{1, 2, 3};
  const UpdateVersion b{1, 2, 3};
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a > b);
  EXPECT_EQ(a, b);
  // Equal versions must hash alike, or a hash container could miss an entry it holds.
  EXPECT_EQ(std::hash<UpdateVersion>{}(a), std::hash<UpdateVersion>{}(b));
  EXPECT_EQ((UpdateVersion{10, 0, 7}).description(), "10.0.7");
}

// Names match in exact lower case only, and rawValue gives back the same spelling. The installer
// extension includes its dot.
TEST(UpdateManifestPlatform, RawValuesAreExact) {
  EXPECT_EQ(UpdateManifest::platformFromRawValue("macos"), Platform::macos);
  EXPECT_EQ(UpdateManifest::platformFromRawValue("windows"), Platform::windows);
  EXPECT_FALSE(UpdateManifest::platformFromRawValue("macOS"));
  EXPECT_EQ(UpdateManifest::platformFromRawValue("linux"), Platform::linux);
  EXPECT_FALSE(UpdateManifest::platformFromRawValue("Linux"));
  EXPECT_FALSE(UpdateManifest::platformFromRawValue("debian"));
  EXPECT_EQ(UpdateManifest::rawValue(Platform::macos), "macos");
  EXPECT_EQ(UpdateManifest::rawValue(Platform::linux), "linux");
  EXPECT_EQ(UpdateManifest::installerExtension(Platform::linux), ".deb");
}
