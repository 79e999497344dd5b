/*
 * Chains two key operations as nested callbacks: touch 1 is announced, a credential is enrolled,
 * touch 2 is announced, and the secret is derived for that new credential. done receives either
 * both results together or the error of the step that failed.
 */
#include "FidoKit/VaultBinding.hpp"

#include "FenwardenCore/Header.hpp"

namespace kavri::VaultBinding {

namespace {

// Runs onTouch for touchNumber, then `next` on replyOn.
void announceTouch(const OnTouch& onTouch, int touchNumber, const WeakExecutor& replyOn, Task next) {
  if (!onTouch) {
    postIfAlive(replyOn, std::move(next));
    return;
  }
  // proceed may come from another thread, so it only posts next to replyOn. It moves next out,
  // hence mutable, and must therefore be called once per touch.
  onTouch(touchNumber, [replyOn, next = std::move(next)]() mutable { postIfAlive(replyOn, std::move(next)); });
}

}  // namespace

void bind(FidoProviderPtr fido, Bytes salt, bool requirePIN, std::string enrollLabel, OnTouch onTouch,
          WeakExecutor replyOn, FidoDone<BoundKey> done) {
  const std::string rpID(Header::rpID);
  announceTouch(onTouch, 1, replyOn, [=]() {
    fido->enroll(rpID, enrollLabel, replyOn, [=](Outcome<EnrolledCredential> enrolled) {
      if (!enrolled) {
        done(Outcome<BoundKey>::failure(enrolled.error()));
        return;
      }
      const Bytes credentialID = enrolled.value().credentialID;
      announceTouch(onTouch, 2, replyOn, [=]() {
        fido->deriveSecret(rpID, credentialID, salt, requirePIN, replyOn, [=](Outcome<SecureBytes> derived) {
          if (!derived) {
            done(Outcome<BoundKey>::failure(derived.error()));
            return;
          }
          done(Outcome<BoundKey>::success({credentialID, derived.value()}));
        });
      });
    });
  });
}

}  // namespace kavri::VaultBinding
