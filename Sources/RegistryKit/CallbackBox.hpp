// Breaks the cycle between a drive item and its coordinator: the coordinator
// is built with callbacks that forward to this box, and the item fills the
// box once the coordinator exists. The box holds the item only weakly.
#pragma once

#include <functional>
#include <mutex>

#include "VaultKit/VaultNotice.hpp"
#include "VaultKit/VaultState.hpp"

namespace kavri {

class CallbackBox {
 public:
  using OnState = std::function<void(const VaultState&)>;
  using OnNotice = std::function<void(const VaultNotice&)>;

  // Filled once, on the main executor; read on the coordinator's.
  void fill(OnState onState, OnNotice onNotice) {
    std::lock_guard guard(lock_);
    onState_ = std::move(onState);
    onNotice_ = std::move(onNotice);
  }
  // Nothing while the box is empty.
  void state(const VaultState& state) const {
    OnState f;
    {
      std::lock_guard guard(lock_);
      f = onState_;
    }
    if (f) f(state);
  }
  void notice(const VaultNotice& notice) const {
    OnNotice f;
    {
      std::lock_guard guard(lock_);
      f = onNotice_;
    }
    if (f) f(notice);
  }

 private:
  mutable std::mutex lock_;
  OnState onState_;
  OnNotice onNotice_;
};

}  // namespace kavri
