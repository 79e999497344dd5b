/*
 * Converts a Header to a tree of JSON values and back. Decoding checks the version first, then
 * reads the known keys, and gathers the unknown ones into the extra maps of the header, volume,
 * policy and unlockers. Encoding writes the known fields and then adds those maps back, so a read
 * followed by a write keeps them. Decoding uses up its tree: text and unknown values are moved out
 * of it, so a text key can be read only once.
 */
#include "FenwardenCore/HeaderJSON.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/JSONText.hpp"

namespace kavri::HeaderJSON {
namespace {

using Object = JSONValue::Object;

[[noreturn]] void typeMismatch(std::string_view key, std::string_view expected) {
  throw JSONError("Expected " + std::string(expected) + " for key \"" + std::string(key) + "\"");
}

// Raised for a required key that is absent or null and for a value that is not supported; a value
// of the wrong kind goes through typeMismatch instead.
[[noreturn]] void corrupt() { throw FenwardenError::headerCorrupt(false); }

// The value under key, or nullptr when it is absent or null: every optional
// read treats the two alike.
JSONValue* present(Object& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->second.is(JSONValue::Kind::null)) return nullptr;
  return &it->second;
}

// Moves the string out of the tree but leaves the key in place, so a second read of the same key
// would succeed with unspecified text.
std::optional<std::string> optionalText(Object& object, std::string_view key) {
  JSONValue* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is(JSONValue::Kind::string)) typeMismatch(key, "a string");
  return std::move(*v->asString());
}

std::optional<std::int64_t> optionalInteger(Object& object, std::string_view key) {
  JSONValue* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is(JSONValue::Kind::integer)) typeMismatch(key, "an integer");
  return *v->asInteger();
}

std::optional<bool> optionalBool(Object& object, std::string_view key) {
  JSONValue* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is(JSONValue::Kind::boolean)) typeMismatch(key, "a boolean");
  return *v->asBool();
}

Object* optionalObject(Object& object, std::string_view key) {
  JSONValue* v = present(object, key);
  if (!v) return nullptr;
  if (!v->is(JSONValue::Kind::object)) typeMismatch(key, "an object");
  return v->asObject();
}

std::string requiredText(Object& object, std::string_view key) {
  auto text = optionalText(object, key);
  if (!text) corrupt();
  return std::move(*text);
}

// Moves out the entries whose key is not in known, null values included, and leaves the known keys
// behind. For a volume with "type", "fs", "size_mb" and "note", the result holds just "note". The
// keys themselves stay in object; only the values are taken.
template <std::size_t N>
Object unknownKeys(Object& object, const std::array<std::string_view, N>& known) {
  Object extra;
  for (auto& [key, value] : object) {
    if (std::find(known.begin(), known.end(), key) == known.end()) extra.emplace(key, std::move(value));
  }
  return extra;
}

VolumeSpec decodeVolume(Object& object) {
  VolumeSpec volume;
  auto type = optionalText(object, "type");
  auto fs = optionalText(object, "fs");
  auto sizeMB = optionalInteger(object, "size_mb");
  // This tests presence, not value: empty text or a size_mb of 0 is accepted, while an absent or
  // null key is not.
  if (!type || !fs || !sizeMB) corrupt();
  volume.type = std::move(*type);
  volume.fs = std::move(*fs);
  volume.sizeMB = *sizeMB;
  volume.extra = unknownKeys(object, VolumeSpec::knownKeys);
  return volume;
}

Policy decodePolicy(Object& object) {
  Policy policy;
  // An absent or null key takes its default, so an empty policy object gives PIN required, a grace
  // period of 0 and lock on sleep. A wrong kind still throws: "require_pin": 1 is not read as
  // true.
  policy.requirePIN = optionalBool(object, "require_pin").value_or(true);
  policy.gracePeriodSec = optionalInteger(object, "grace_period_sec").value_or(0);
  policy.lockOnSleep = optionalBool(object, "lock_on_sleep").value_or(true);
  policy.extra = unknownKeys(object, Policy::knownKeys);
  return policy;
}

WrappedKey decodeWrappedKey(Object& object) {
  // Looked up directly instead of through present, so a null here is reported as a wrong kind and
  // not as an absent key.
  auto it = object.find("wrapped_vmk");
  if (it == object.end()) throw JSONError("No value for key \"wrapped_vmk\"");
  if (!it->second.is(JSONValue::Kind::object)) typeMismatch("wrapped_vmk", "an object");
  Object& box = *it->second.asObject();
  WrappedKey key;
  key.nonce = requiredText(box, "nonce");
  key.ciphertextAndTag = requiredText(box, "ciphertext_and_tag");
  return key;  // any other key inside is dropped on purpose
}

Unlocker decodeUnlocker(JSONValue& value) {
  if (!value.is(JSONValue::Kind::object)) typeMismatch("unlockers", "an array of objects");
  Object& object = *value.asObject();
  Unlocker unlocker;
  unlocker.id = requiredText(object, "id");
  auto type = unlockerTypeFromRawText(requiredText(object, "type"));
  // One unknown type rejects the whole header. Skipping the unlocker instead would lose it the
  // next time the header is written.
  if (!type) corrupt();
  unlocker.type = *type;
  unlocker.label = optionalText(object, "label");
  unlocker.rpID = optionalText(object, "rp_id");
  unlocker.credentialID = optionalText(object, "credential_id");
  unlocker.salt = optionalText(object, "salt");
  unlocker.hkdfSalt = requiredText(object, "hkdf_salt");
  unlocker.wrappedVMK = decodeWrappedKey(object);
  unlocker.createdAt = optionalText(object, "created_at");
  unlocker.extra = unknownKeys(object, Unlocker::knownKeys);
  return unlocker;
}

}  // namespace

Header decode(JSONValue document) {
  if (!document.is(JSONValue::Kind::object)) throw JSONError("The document is not a JSON object");
  Object& top = *document.asObject();

  // The version decides whether anything else may be read at all.
  const std::int64_t version = optionalInteger(top, "version").value_or(0);
  // Version 2 throws unsupportedHeaderVersion(2) before any other key can fail. An absent or null
  // version reads as 0 and, like a negative one, is corrupt.
  if (version > Header::currentVersion) throw FenwardenError::unsupportedHeaderVersion(version);
  if (version != Header::currentVersion) corrupt();

  auto format = optionalText(top, "format");
  auto vaultID = optionalText(top, "vault_id");
  auto label = optionalText(top, "label");
  auto createdAt = optionalText(top, "created_at");
  auto cipher = optionalText(top, "cipher");
  auto kdf = optionalText(top, "kdf");
  // These pointers lead into document, which this function owns. They stay valid to the end
  // because nothing is erased from top or inserted into it.
  Object* volume = optionalObject(top, "volume");
  Object* policy = optionalObject(top, "policy");
  JSONValue* unlockers = present(top, "unlockers");
  if (unlockers && !unlockers->is(JSONValue::Kind::array)) typeMismatch("unlockers", "an array");
  // Wrong kinds have already thrown, so what fails here is an absent or null key. An empty
  // unlockers array passes.
  if (!format || !vaultID || !label || !createdAt || !cipher || !kdf || !volume || !policy || !unlockers) corrupt();

  Header header;
  header.format = std::move(*format);
  header.version = version;
  header.vaultID = std::move(*vaultID);
  header.label = std::move(*label);
  header.createdAt = std::move(*createdAt);
  header.cipher = std::move(*cipher);
  header.kdf = std::move(*kdf);
  header.volume = decodeVolume(*volume);
  header.policy = decodePolicy(*policy);
  auto& list = *unlockers->asArray();
  header.unlockers.reserve(list.size());
  // Stored order is kept, and one bad element fails the whole decode. Ids are not compared, so
  // duplicates pass.
  for (auto& element : list) header.unlockers.push_back(decodeUnlocker(element));
  header.extra = unknownKeys(top, Header::knownKeys);
  return header;
}

namespace {

void putText(Object& object, const char* key, const std::string& text) {
  object.emplace(key, JSONValue::string(text));
}

// An absent value writes no key at all, not a null; optionalText reads both back as absent.
void putOptionalText(Object& object, const char* key, const std::optional<std::string>& text) {
  if (text) putText(object, key, *text);
}

// Extras never hold a known key (reading never puts one there); should a
// caller have built one anyway, the known field wins.
void putExtras(Object& object, const Object& extra) {
  for (const auto& [key, value] : extra) object.emplace(key, value);
}

JSONValue encodeUnlocker(const Unlocker& u) {
  Object o;
  putText(o, "id", u.id);
  o.emplace("type", JSONValue::string(std::string(rawText(u.type))));
  putOptionalText(o, "label", u.label);
  putOptionalText(o, "rp_id", u.rpID);
  putOptionalText(o, "credential_id", u.credentialID);
  putOptionalText(o, "salt", u.salt);
  putText(o, "hkdf_salt", u.hkdfSalt);
  Object box;
  putText(box, "nonce", u.wrappedVMK.nonce);
  putText(box, "ciphertext_and_tag", u.wrappedVMK.ciphertextAndTag);
  o.emplace("wrapped_vmk", JSONValue::object(std::move(box)));
  putOptionalText(o, "created_at", u.createdAt);
  // Extras go in last because emplace does not replace an existing key; added earlier, they would
  // win over the known fields.
  putExtras(o, u.extra);
  return JSONValue::object(std::move(o));
}

}  // namespace

// Checks nothing: the version is written as it stands, so a Header holding version 2 encodes here
// but is refused by decode.
JSONValue encode(const Header& h) {
  Object top;
  putText(top, "format", h.format);
  top.emplace("version", JSONValue::integer(h.version));
  putText(top, "vault_id", h.vaultID);
  putText(top, "label", h.label);
  putText(top, "created_at", h.createdAt);
  putText(top, "cipher", h.cipher);
  putText(top, "kdf", h.kdf);

  Object volume;
  putText(volume, "type", h.volume.type);
  putText(volume, "fs", h.volume.fs);
  volume.emplace("size_mb", JSONValue::integer(h.volume.sizeMB));
  putExtras(volume, h.volume.extra);
  top.emplace("volume", JSONValue::object(std::move(volume)));

  Object policy;
  policy.emplace("require_pin", JSONValue::boolean(h.policy.requirePIN));
  policy.emplace("grace_period_sec", JSONValue::integer(h.policy.gracePeriodSec));
  policy.emplace("lock_on_sleep", JSONValue::boolean(h.policy.lockOnSleep));
  putExtras(policy, h.policy.extra);
  top.emplace("policy", JSONValue::object(std::move(policy)));

  JSONValue::Array unlockers;
  unlockers.reserve(h.unlockers.size());
  for (const auto& u : h.unlockers) unlockers.push_back(encodeUnlocker(u));
  top.emplace("unlockers", JSONValue::array(std::move(unlockers)));

  putExtras(top, h.extra);
  return JSONValue::object(std::move(top));
}

}  // namespace kavri::HeaderJSON
