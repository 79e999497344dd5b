/*
 * Passes the shell's calls on to the shared registry; only hasVaults works out an answer, from
 * whether the registry's current vault list is empty.
 */
#include "FenwardenApp/RegistryAppModel.hpp"

#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

void RegistryAppModel::start() { registry_->start(); }

bool RegistryAppModel::hasVaults() const { return !registry_->vaults.get().empty(); }

void RegistryAppModel::lockAllForQuit(std::function<void()> done) { registry_->lockAllForQuit(std::move(done)); }

void RegistryAppModel::panicLock() { registry_->panicLock(); }

void RegistryAppModel::discardPendingCreate() { registry_->discardCreations(); }

}  // namespace kavri
