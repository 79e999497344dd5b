/*
 * Adds a checksum member to settings on writing, and on opening takes it out and compares it with
 * a fresh one. Both sides hash the values as JSONText::write renders them, not the bytes of the
 * file.
 */
#include "FenwardenCore/Settings/SettingsSeal.hpp"

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/JSONText.hpp"

namespace kavri::SettingsSeal {

namespace {

constexpr std::string_view prefix = "sha256:";

std::string checksum(const JSONValue::Object& values) {
  const std::string text = JSONText::write(JSONValue::object(values));
  static constexpr char hex[] = "0123456789abcdef";
  std::string sum(prefix);
  for (const std::uint8_t byte : Crypto::sha256(Crypto::utf8(text))) {
    sum.push_back(hex[byte >> 4]);
    sum.push_back(hex[byte & 0x0f]);
  }
  return sum;
}

}  // namespace

std::string write(const JSONValue::Object& values) {
  JSONValue::Object sealed = values;
  // A checksum already among the values must not be counted in the new one.
  sealed.erase(member);
  const std::string sum = checksum(sealed);
  sealed[member] = JSONValue::string(sum);
  return JSONText::write(JSONValue::object(std::move(sealed)));
}

Opened open(JSONValue::Object object) {
  Opened opened;
  const auto found = object.find(member);
  if (found == object.end()) {
    opened.values = std::move(object);
    return opened;
  }
  // Moved out before the erase, which destroys the element; the sum must be computed without it.
  const JSONValue sum = std::move(found->second);
  object.erase(found);
  const auto* text = sum.asString();
  // A checksum that is not a string counts as broken, not as absent.
  opened.check = text && *text == checksum(object) ? Check::sealed : Check::broken;
  opened.values = std::move(object);
  return opened;
}

}  // namespace kavri::SettingsSeal
