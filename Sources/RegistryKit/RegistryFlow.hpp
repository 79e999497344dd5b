// RegistryFlow: the base of the registry's flow objects (the placeholder
// volume, quitting, adding a key, the decoy drive, creating a drive). Each
// holds the state of its one flow and lives inside the registry, sharing its
// life: a continuation holds its flow weakly and finds it gone once the
// registry is; while it holds it, the registry stays alive too, as it would
// for a continuation that held the registry itself.
#pragma once

#include <memory>

namespace kavri {

template <class Flow>
class RegistryFlow {
 public:
  // The owner calls this once, as soon as it is shared.
  void shareLifeOf(const std::shared_ptr<void>& owner) {
    self_ = std::shared_ptr<Flow>(owner, static_cast<Flow*>(this));
  }

 protected:
  RegistryFlow() = default;
  ~RegistryFlow() = default;
  std::weak_ptr<Flow> weakSelf() const noexcept { return self_; }

 private:
  std::weak_ptr<Flow> self_;
};

}  // namespace kavri
