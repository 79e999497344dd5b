/*
 * Supplies the answers a provider gives when it overrides nothing, and searches a list for a
 * credential that the key holds. deriveFirstMatching hands candidates with one common salt to
 * deriveSecretMulti and walks the others itself; the default deriveSecretMulti walks its ids. Both
 * walks go through OneByOne, where each answer either ends the search or starts the next attempt.
 * The callbacks share ownership of the provider and the lists, so a search outlives the call that
 * began it.
 */
#include "FidoKit/FidoProvider.hpp"

#include <algorithm>

#include "FenwardenCore/FenwardenError.hpp"

namespace kavri {

const char* pinPolicyName(PINPolicy policy) noexcept {
  switch (policy) {
    case PINPolicy::none: return "none";
    case PINPolicy::optional: return "optional";
    case PINPolicy::required: return "required";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

namespace {

// An exception_ptr can be examined only by rethrowing it. An error of another type counts as a
// real failure, so it ends the walk.
bool isNotOnThisKey(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FenwardenError& e) {
    return e.is(FenwardenError::Code::credentialNotOnThisKey);
  } catch (...) {
    return false;
  }
}

template <class T>
Outcome<T> notOnThisKey() {
  return Outcome<T>::failure(FenwardenError::credentialNotOnThisKey());
}

// Derives for item `index`, then the next one while the key answers that it
// does not hold the credential; any other failure ends the walk unchanged.
// Each step's answer already arrives on the caller's executor, so `done` is
// called from there directly.
template <class Result>
struct OneByOne : std::enable_shared_from_this<OneByOne<Result>> {
  std::size_t count = 0;
  std::function<void(std::size_t, FidoDone<SecureBytes>)> attempt;
  std::function<Result(std::size_t, SecureBytes)> makeResult;
  FidoDone<Result> done;

  void tryItem(std::size_t index) {
    // The callback owns the walk: walkOneByOne drops its own pointer on return, and without this
    // capture the object would be gone before the answer came.
    attempt(index, [self = this->shared_from_this(), index](Outcome<SecureBytes> outcome) {
      if (outcome) {
        self->done(Outcome<Result>::success(self->makeResult(index, std::move(outcome).value())));
      } else if (isNotOnThisKey(outcome.error()) && index + 1 < self->count) {
        self->tryItem(index + 1);
      } else {
        self->done(Outcome<Result>::failure(outcome.error()));
      }
    });
  }
};

template <class Result>
void walkOneByOne(std::size_t count, std::function<void(std::size_t, FidoDone<SecureBytes>)> attempt,
                  std::function<Result(std::size_t, SecureBytes)> makeResult, FidoDone<Result> done) {
  auto walk = std::make_shared<OneByOne<Result>>();
  walk->count = count;
  walk->attempt = std::move(attempt);
  walk->makeResult = std::move(makeResult);
  walk->done = std::move(done);
  // Item 0 is tried without a look at count, so callers must answer an empty list themselves, as
  // both do.
  walk->tryItem(0);
}

}  // namespace

void FidoProvider::deriveSecretMulti(std::string rpId, std::vector<Bytes> credentialIds, Bytes salt, bool requirePIN,
                                     WeakExecutor replyOn, FidoDone<CredentialSecret> done) const {
  if (credentialIds.empty()) {
    // Posted through the executor rather than called here, so that an empty list answers
    // asynchronously like the rest.
    deliver(replyOn, std::move(done), notOnThisKey<CredentialSecret>());
    return;
  }
  // Throws std::bad_weak_ptr when no shared_ptr owns the provider.
  auto self = shared_from_this();
  // Shared because two callbacks index the same list: one to ask the key, one to name the
  // credential that answered.
  auto ids = std::make_shared<const std::vector<Bytes>>(std::move(credentialIds));
  walkOneByOne<CredentialSecret>(
      ids->size(),
      [self, ids, rpId = std::move(rpId), salt = std::move(salt), requirePIN, replyOn](
          std::size_t i, FidoDone<SecureBytes> step) {
        // rpId, the id and the salt are passed as copies, since a later step may need them again;
        // only the step's callback is moved.
        self->deriveSecret(rpId, (*ids)[i], salt, requirePIN, replyOn, std::move(step));
      },
      [ids](std::size_t i, SecureBytes secret) { return CredentialSecret{(*ids)[i], std::move(secret)}; },
      std::move(done));
}

void FidoProvider::keyPINPolicy(WeakExecutor replyOn, FidoDone<PINPolicy> done) const {
  deliver(replyOn, std::move(done), Outcome<PINPolicy>::success(PINPolicy::none));
}

void FidoProvider::setPIN(SecureBytes /*newPIN*/, std::optional<SecureBytes> /*current*/, WeakExecutor replyOn,
                          FidoDone<void> done) const {
  deliver(replyOn, std::move(done), Outcome<void>::failure(FenwardenError::noAuthenticatorPresent()));
}

void FidoProvider::awaitTouch(double /*timeoutSeconds*/, WeakExecutor replyOn, FidoDone<void> done) const {
  deliver(replyOn, std::move(done), Outcome<void>::success(Unit{}));
}

void FidoProvider::holdsAnyCredential(std::string /*rpId*/, std::vector<Bytes> /*credentialIds*/,
                                      WeakExecutor replyOn, FidoDone<bool> done) const {
  deliver(replyOn, std::move(done), Outcome<bool>::success(false));
}

void FidoProvider::cancelInFlight() const {}

void FidoProvider::minimumPINLength(WeakExecutor replyOn, FidoDone<int> done) const {
  deliver(replyOn, std::move(done), Outcome<int>::success(4));
}

void FidoProvider::deriveFirstMatching(std::string rpId, std::vector<Candidate> candidates, bool requirePIN,
                                       WeakExecutor replyOn, FidoDone<UnlockerSecret> done) const {
  if (candidates.empty()) {
    deliver(replyOn, std::move(done), notOnThisKey<UnlockerSecret>());
    return;
  }
  auto self = shared_from_this();
  auto all = std::make_shared<const std::vector<Candidate>>(std::move(candidates));

  std::vector<Bytes> distinctSalts;
  for (const auto& c : *all) {
    if (std::find(distinctSalts.begin(), distinctSalts.end(), c.salt) == distinctSalts.end()) {
      distinctSalts.push_back(c.salt);
    }
  }

  // Salts A and A take this branch, while A, A and B, or a single candidate, go to the walk below.
  if (all->size() >= 2 && distinctSalts.size() == 1) {
    // One exchange (one touch) for every candidate.
    std::vector<Bytes> ids;
    ids.reserve(all->size());
    for (const auto& c : *all) ids.push_back(c.credentialID);
    deriveSecretMulti(std::move(rpId), std::move(ids), distinctSalts.front(), requirePIN, replyOn,
                      [self, all, done = std::move(done)](Outcome<CredentialSecret> outcome) {
                        if (!outcome) {
                          done(Outcome<UnlockerSecret>::failure(outcome.error()));
                          return;
                        }
                        auto answer = std::move(outcome).value();
                        // The answer names only a credential, so it is matched back to an
                        // unlocker. If two candidates carry the same credential id, the earlier
                        // one wins.
                        for (const auto& c : *all) {
                          if (c.credentialID == answer.credentialID) {
                            done(Outcome<UnlockerSecret>::success({c.unlockerID, std::move(answer.secret)}));
                            return;
                          }
                        }
                        // An override of deriveSecretMulti may return an id that is not in the
                        // list; its secret is wiped before the failure is reported.
                        answer.secret.zeroize();
                        done(notOnThisKey<UnlockerSecret>());
                      });
    return;
  }

  // Here each candidate is asked with its own salt, in list order, as a separate key operation.
  walkOneByOne<UnlockerSecret>(
      all->size(),
      [self, all, rpId = std::move(rpId), requirePIN, replyOn](std::size_t i, FidoDone<SecureBytes> step) {
        const auto& c = (*all)[i];
        self->deriveSecret(rpId, c.credentialID, c.salt, requirePIN, replyOn, std::move(step));
      },
      [all](std::size_t i, SecureBytes secret) { return UnlockerSecret{(*all)[i].unlockerID, std::move(secret)}; },
      std::move(done));
}

}  // namespace kavri
