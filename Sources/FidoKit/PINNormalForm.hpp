// Every PIN in one Unicode form. Input methods differ: "é" may arrive as one
// code point or as "e" and a combining accent, and a key compares bytes, so a
// PIN set one way fails typed the other and costs one of its few tries.
// CTAP 2.1 asks for normal form C; so do the decoy password's checks.
#pragma once

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

// The PIN's UTF-8 text in normal form C, in a buffer of its own; an invalid
// sequence becomes U+FFFD. Every transient copy is in locked memory and
// wiped. Never fails: an input ICU cannot normalise comes back as given.
SecureBytes composedPIN(const SecureBytes& pin);

}  // namespace kavri
