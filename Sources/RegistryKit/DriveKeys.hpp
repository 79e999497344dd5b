// What a drive's header says about its security keys, as the key operations
// need it: the candidates an unlock offers the key, the credential ids a new
// key must not already hold, and the hmac-secret salt all keys share.
#pragma once

#include <optional>
#include <vector>

#include "FenwardenCore/Header.hpp"
#include "FidoKit/FidoProvider.hpp"

namespace kavri::DriveKeys {

// Each security-key unlocker, in stored order, whose credential id and salt
// both decode; the others are skipped.
std::vector<FidoProvider::Candidate> candidates(const Header& header);

// The decodable credential ids of the security-key unlockers, in stored order.
std::vector<Bytes> credentialIDs(const Header& header);

// The salt of the first security-key unlocker that has one, decoded; none
// when no unlocker has one or that first one does not decode (the caller
// then makes a fresh one).
std::optional<Bytes> sharedSalt(const Header& header);

}  // namespace kavri::DriveKeys
