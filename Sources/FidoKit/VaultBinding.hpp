// VaultBinding: the security-key half of a new unlocker. Enrolls a fresh
// credential on the inserted key and at once derives its hmac-secret output for
// the salt the new unlocker will store; the caller then wraps the drive's
// master key with it (VaultCrypto::makeFidoUnlocker). Two touches with a real
// key: one for the new credential, one for the derivation.
#pragma once

#include <functional>
#include <string>

#include "FidoKit/FidoProvider.hpp"

namespace kavri {

struct BoundKey {
  Bytes credentialID;  // the credential just enrolled
  SecureBytes secret;  // its 32-byte output for the caller's salt; the caller wipes it once used
};

namespace VaultBinding {

// Told before each of the two exchanges that need a touch, with the number of
// the touch about to be asked for (1, then 2), so a window can say which one
// is next. The binding goes on once `proceed` is called (from any thread).
using OnTouch = std::function<void(int touchNumber, std::function<void()> proceed)>;

// Enrolls under Header::rpID with enrollLabel as the account name, then
// derives for that credential under Header::rpID (not the rpID the enrolment
// reports) with salt and requirePIN. Either step's failure ends the binding
// unchanged; nothing is undone (the credential is not stored on the key).
void bind(FidoProviderPtr fido, Bytes salt, bool requirePIN, std::string enrollLabel, OnTouch onTouch,
          WeakExecutor replyOn, FidoDone<BoundKey> done);

}  // namespace VaultBinding
}  // namespace kavri
