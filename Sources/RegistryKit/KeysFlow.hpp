// KeysFlow: a drive's keys. Adding a backup key takes two steps (prove a
// registered key, then enrol the new one); the flow keeps the drive's master
// key between them. Every step checks that its flow is still the current one
// before it keeps or writes anything, since the wizard may be closed, or a
// lock trigger may end the flow, meanwhile. Revoking a key is one step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "FidoKit/FidoProvider.hpp"
#include "FidoKit/VaultBinding.hpp"
#include "RegistryKit/RegistryFlow.hpp"
#include "RegistryKit/RegistryTypes.hpp"

namespace kavri {

class KeysFlow : public RegistryFlow<KeysFlow> {
 public:
  // What the flow takes from the registry's parts.
  struct Registry {
    RegistryTypes::KeyProviderFactory keyProvider;
    std::shared_ptr<PINPromptPort> pin;
    // Whether a PIN is the decoy password of the drive at root (a PIN that
    // is must not become the new key's).
    std::function<std::optional<SecureBytes>(const SecureBytes& pin, const std::filesystem::path& root)> decoyMatches;
  };

  KeysFlow(ExecutorPtr executor, ClockPtr clock, Registry registry);
  ~KeysFlow();
  KeysFlow(const KeysFlow&) = delete;
  KeysFlow& operator=(const KeysFlow&) = delete;

  // VaultRegistry::addKeyUnlock, addKeyEnroll, addKeyCancel and revokeKey.
  void unlock(VaultItemPtr item, std::function<void(Outcome<void>)> done);
  void enroll(std::function<void(int)> onTouch, std::function<void(Outcome<void>)> done);
  void cancel();
  void revoke(VaultItemPtr item, std::string unlockerID, std::function<void(Outcome<void>)> done);
  bool requirePIN() const noexcept { return requirePIN_; }
  bool inProgress() const noexcept { return inProgress_; }
  // The current flow's enrolment is writing the new key's header: from there
  // on the new key is enrolled, and a key pulled is a lock, not the swap of
  // the proving key for the new one.
  bool writingNewKey() const noexcept { return writingFlow_ == flow_; }

 private:
  struct Proof;
  struct Enrolment;
  void proveWith(std::shared_ptr<Proof> proof, Header header);
  void keepProof(const std::shared_ptr<Proof>& proof, FidoProvider::UnlockerSecret answer);
  void probeNewKey(const std::shared_ptr<Enrolment>& enrolment, const Header& current);
  void enrolProbed(const std::shared_ptr<Enrolment>& enrolment);
  void enrolBound(const std::shared_ptr<Enrolment>& enrolment, Outcome<BoundKey> bound);
  void enrolWritten(const std::shared_ptr<Enrolment>& enrolment, const Header& written);
  void failEnrolment(const std::shared_ptr<Enrolment>& enrolment, std::exception_ptr error);
  void writeRevoked(VaultItemPtr item, std::string unlockerID, std::function<void(Outcome<void>)> done);

  ExecutorPtr executor_;
  ClockPtr clock_;
  Registry registry_;
  std::optional<SecureBytes> vmk_;
  std::optional<Header> header_;
  std::optional<VaultLayout> layout_;
  VaultItemPtr item_;
  bool requirePIN_ = false;
  bool inProgress_ = false;
  // Grows with every add-key flow begun or cancelled: work that finishes
  // under an older number belongs to a flow that is gone.
  std::uint64_t flow_ = 0;
  // The flow whose enrolment is writing the new key's header.
  std::optional<std::uint64_t> writingFlow_;
};

}  // namespace kavri
