// FidoProvider: the one interface through which the rest of the system talks
// to a FIDO2 security key.
//
// How an asynchronous operation looks here. Every operation that talks to a
// key takes, as its last two arguments, the executor to answer on
// (`replyOn`, usually the caller's own actor or the main-thread executor) and
// a completion `done` taking an Outcome<T>. The call returns at once and
// never blocks the calling thread: the exchange with the key runs elsewhere
// (LibFido2Provider: one thread of its own per operation in flight, since a
// touch or a PIN prompt may wait for minutes). `done` is then posted to
// `replyOn` exactly once, with the value or with the error (a FenwardenError,
// rethrown by Outcome::value()). It is never called inline, not even by the
// simulated providers, so a caller may hold its own state across the call
// without re-entrancy. When `replyOn` is gone by then, the result is dropped
// (secrets in it are wiped as it is destroyed).
//
// Operations that chain several key operations (deriveFirstMatching and the
// default deriveSecretMulti) run their steps one after another, each step's
// answer arriving on `replyOn`. They keep the provider alive until they have
// answered, so a provider must be owned by a std::shared_ptr (FidoProviderPtr).
//
// cancelInFlight is the exception: synchronous, callable from any thread at any
// time, never waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/FidoRecords.hpp"

namespace kavri {

template <class T>
using FidoDone = std::function<void(Outcome<T>)>;

class FidoProvider : public std::enable_shared_from_this<FidoProvider> {
 public:
  // The answer of deriveSecretMulti: the credential that answered and its output.
  struct CredentialSecret {
    Bytes credentialID;
    SecureBytes secret;
  };
  // One registered security-key unlocker of a drive, as deriveFirstMatching tries it.
  struct Candidate {
    std::string unlockerID;
    Bytes credentialID;
    Bytes salt;
  };
  // The answer of deriveFirstMatching: the unlocker that matched and its output.
  struct UnlockerSecret {
    std::string unlockerID;
    SecureBytes secret;
  };

  virtual ~FidoProvider() = default;

  // The keys plugged in now; opens no key and asks for no touch.
  virtual void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const = 0;

  // A new credential for rpId, with userLabel as the account name (one touch).
  virtual void enroll(std::string rpId, std::string userLabel, WeakExecutor replyOn,
                      FidoDone<EnrolledCredential> done) const = 0;

  // The 32-byte hmac-secret output of credentialID for salt (one touch; with
  // requirePIN the key's PIN as well). credentialNotOnThisKey when the key
  // does not hold the credential.
  virtual void deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                            FidoDone<SecureBytes> done) const = 0;

  // The same for several credentials at once; answers with one of them that
  // the key holds. Default: deriveSecret for each id in order, moving on only
  // past credentialNotOnThisKey.
  virtual void deriveSecretMulti(std::string rpId, std::vector<Bytes> credentialIds, Bytes salt, bool requirePIN,
                                 WeakExecutor replyOn, FidoDone<CredentialSecret> done) const;

  // Default: none.
  virtual void keyPINPolicy(WeakExecutor replyOn, FidoDone<PINPolicy> done) const;

  // Sets the first PIN (current absent) or changes it. The caller keeps both
  // buffers. Default: noAuthenticatorPresent.
  virtual void setPIN(SecureBytes newPIN, std::optional<SecureBytes> current, WeakExecutor replyOn,
                      FidoDone<void> done) const;

  // Answers once the key was touched; touchTimeout after timeoutSeconds.
  // Default: answers at once.
  virtual void awaitTouch(double timeoutSeconds, WeakExecutor replyOn, FidoDone<void> done) const;

  // Stops every key operation of the implementation that waits on a key; the
  // stopped operation fails with cancelled. Default: nothing.
  virtual void cancelInFlight() const;

  // Whether the key holds any of the credentials, asked without a touch and
  // without the PIN (a get-assertion without user presence, which the key
  // answers silently). Used to tell a key that is already registered to a
  // drive from a new one. Default: false (the implementation cannot tell).
  virtual void holdsAnyCredential(std::string rpId, std::vector<Bytes> credentialIds, WeakExecutor replyOn,
                                  FidoDone<bool> done) const;

  // The shortest PIN the key accepts, so a new PIN can be checked before the
  // key refuses it. The set-up windows hold only a FidoProviderPtr, so each
  // implementation answers its own figure here. Default: 4, the least any
  // key accepts.
  virtual void minimumPINLength(WeakExecutor replyOn, FidoDone<int> done) const;

  // The hmac-secret output of the first candidate (in candidate order) whose
  // credential the inserted key holds. With at least two candidates sharing
  // one salt this is a single deriveSecretMulti (one touch); otherwise
  // deriveSecret one candidate at a time, moving on only past
  // credentialNotOnThisKey. An empty list fails with credentialNotOnThisKey
  // without touching the key.
  void deriveFirstMatching(std::string rpId, std::vector<Candidate> candidates, bool requirePIN,
                           WeakExecutor replyOn, FidoDone<UnlockerSecret> done) const;

 protected:
  FidoProvider() = default;
  FidoProvider(const FidoProvider&) = default;
  FidoProvider& operator=(const FidoProvider&) = default;
};

using FidoProviderPtr = std::shared_ptr<const FidoProvider>;

// Posts an outcome to replyOn (dropped when it is gone): how every provider answers.
template <class T>
void deliver(const WeakExecutor& replyOn, FidoDone<T> done, Outcome<T> outcome) {
  postIfAlive(replyOn, [done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

}  // namespace kavri
