/*
 * Reads the security-key unlockers of a header and decodes their stored text into the bytes that
 * key operations work with.
 */
#include "RegistryKit/DriveKeys.hpp"

#include "FenwardenCore/Base64URL.hpp"

namespace kavri::DriveKeys {

namespace {

std::optional<Bytes> decoded(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Base64URL::decode(*text);
}

}  // namespace

std::vector<FidoProvider::Candidate> candidates(const Header& header) {
  std::vector<FidoProvider::Candidate> out;
  for (const Unlocker& u : header.fidoUnlockers()) {
    auto credential = decoded(u.credentialID);
    auto salt = decoded(u.salt);
    if (credential && salt) out.push_back({u.id, std::move(*credential), std::move(*salt)});
  }
  return out;
}

std::vector<Bytes> credentialIDs(const Header& header) {
  std::vector<Bytes> out;
  for (const Unlocker& u : header.fidoUnlockers()) {
    // Unlike candidates(), this needs no salt but drops an empty id.
    if (auto credential = decoded(u.credentialID); credential && !credential->empty()) out.push_back(std::move(*credential));
  }
  return out;
}

std::optional<Bytes> sharedSalt(const Header& header) {
  for (const Unlocker& u : header.fidoUnlockers()) {
    if (!u.salt) continue;
    auto salt = decoded(u.salt);
    // Ends the search instead of trying later unlockers; an empty salt counts as undecodable.
    // KeysFlow then draws 32 random bytes.
    if (!salt || salt->empty()) return std::nullopt;
    return salt;
  }
  return std::nullopt;
}

}  // namespace kavri::DriveKeys
