// CreateFlow: drive creation in two stages. create does everything that can
// fail and keeps the finished drive as the pending one; only once the user
// proved the recovery phrase was written down does the wizard commit it,
// which registers and mounts it. A discarded or failed drive leaves nothing
// behind.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "FidoKit/VaultBinding.hpp"
#include "RegistryKit/CreationTokens.hpp"
#include "RegistryKit/RegistryFlow.hpp"
#include "RegistryKit/RegistryTypes.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class CreateFlow : public RegistryFlow<CreateFlow> {
 public:
  // What creating a drive asks of the registry around it; main executor.
  struct Registry {
    RegistryTypes::KeyProviderFactory keyProvider;
    std::shared_ptr<PINPromptPort> pin;
    std::function<RegistryTypes::DriveHooks()> driveHooks;
    // Makes the committed drive's item and adds it to the drive list.
    std::function<VaultItemPtr(VaultLayout layout, Header header)> registerDrive;
    std::function<void(const std::string& vaultID)> markLimited;
    std::function<void(const std::string& vaultID)> clearLimitFlags;
  };
  using CreatedVault = RegistryTypes::CreatedVault;

  CreateFlow(ExecutorPtr executor, ClockPtr clock, VolumeManagerPtr volume, Registry registry);
  ~CreateFlow();
  CreateFlow(const CreateFlow&) = delete;
  CreateFlow& operator=(const CreateFlow&) = delete;

  // VaultRegistry::createVault, commitPendingCreate, discardPendingCreate
  // and discardCreations.
  void create(bool requirePIN, std::filesystem::path directory, std::function<void(int)> onTouch,
              std::function<void(Outcome<CreatedVault>)> done);
  void commit(CreateToken token);
  void discardPending(CreateToken token);
  void discardPending();
  void discardAll();
  bool hasPending() const noexcept { return pending_.has_value(); }
  bool holdsPending(CreateToken token) const { return pending_.has_value() && tokens_.holds(token); }

 private:
  struct Creation;
  struct Pending {
    VaultLayout layout;
    Header header;
    SecureBytes vmk;
    bool requirePIN = false;
  };
  void bindFirstKey(const std::shared_ptr<Creation>& creation, std::function<void(int)> onTouch);
  void makeDrive(const std::shared_ptr<Creation>& creation, std::shared_ptr<BoundKey> key, Bytes salt);
  // Blocks: the header, the image and its limit, the header written twice.
  static void makeDriveNow(Creation& creation, const BoundKey& key, const Bytes& salt,
                           const RegistryTypes::DriveHooks& hooks, VolumeManager& volume);
  void finish(const std::shared_ptr<Creation>& creation, Outcome<void> made);
  void fail(const std::shared_ptr<Creation>& creation, std::exception_ptr error);
  void mountedCommitted(const VaultItemPtr& item, bool requirePIN, const std::string& vaultID);

  ExecutorPtr executor_;
  ClockPtr clock_;
  VolumeManagerPtr volume_;
  Registry registry_;
  std::optional<Pending> pending_;
  CreationTokens tokens_;
  // Creations under way, for the quit to end.
  std::vector<std::weak_ptr<Creation>> creations_;
};

}  // namespace kavri
