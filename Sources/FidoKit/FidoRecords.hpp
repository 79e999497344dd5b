// The plain records that the security-key layer hands out: what a listed key
// is called, what an enrolment made, and what a key says about its PIN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavri {

using Bytes = std::vector<std::uint8_t>;

// One security key that is plugged in now.
struct AuthenticatorInfo {
  std::string name;  // the USB product name
  bool hasHmacSecret = false;

  bool operator==(const AuthenticatorInfo&) const = default;
};

// A credential that a key has just made. Nothing secret: the id is stored in
// the drive header as it is.
struct EnrolledCredential {
  Bytes credentialID;
  std::string rpID;

  bool operator==(const EnrolledCredential&) const = default;
};

// What a key says about its PIN.
enum class PINPolicy {
  none,      // no PIN is set
  optional,  // a PIN is set; the key does not demand it for every use, or cannot tell
  required,  // the key demands user verification for every use ("alwaysUv")
};

const char* pinPolicyName(PINPolicy policy) noexcept;

}  // namespace kavri
