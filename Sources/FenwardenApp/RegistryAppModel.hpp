// The shell's AppModel over the drive registry.
#pragma once

#include <memory>

#include "FenwardenApp/AppModel.hpp"

namespace kavri {

// A forward declaration is enough here: the methods that use the registry are defined where its
// full type is included.
class VaultRegistry;

class RegistryAppModel final : public AppModel {
 public:
  explicit RegistryAppModel(std::shared_ptr<VaultRegistry> registry) : registry_(std::move(registry)) {}

  void start() override;
  bool hasVaults() const override;
  void lockAllForQuit(std::function<void()> done) override;
  void panicLock() override;
  void discardPendingCreate() override;

 private:
  // Shared, so it lives at least as long as this model; must not be null.
  std::shared_ptr<VaultRegistry> registry_;
};

}  // namespace kavri
