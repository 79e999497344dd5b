/*
 * Joins the header's JSON mapping to the JSON text writer and reader, and narrows the errors that
 * reading can raise.
 */
#include "FenwardenCore/HeaderBytes.hpp"

#include <exception>
#include <new>
#include <string>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderJSON.hpp"
#include "FenwardenCore/JSONText.hpp"

namespace kavri::HeaderBytes {

std::vector<std::uint8_t> serialize(const Header& header) {
  std::string text;
  text.reserve(2048);
  JSONText::write(HeaderJSON::encode(header), text);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Header deserialize(std::span<const std::uint8_t> bytes) {
  try {
    return HeaderJSON::decode(JSONText::read(bytes));
  } catch (const FenwardenError&) {
    throw;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the bytes, so it is passed on instead of being
    // reported as a corrupt header.
    throw;
  } catch (const std::exception&) {
    throw FenwardenError::headerCorrupt(false);
  }
}

}  // namespace kavri::HeaderBytes
