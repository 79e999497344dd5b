/*
 * Keeps the open key handles and one cancel flag behind a single mutex, so that a cancel from
 * another thread sees a consistent list.
 */
#include "FidoKit/FidoInFlight.hpp"

#include <fido.h>

#include <algorithm>

namespace kavri {

FidoInFlight& FidoInFlight::shared() {
  static auto* registry = new FidoInFlight();  // never destroyed: cancels may come during exit
  return *registry;
}

void FidoInFlight::registerOpened(fido_dev_t* device) {
  std::lock_guard<std::mutex> hold(lock_);
  cancelRequested_ = false;
  devices_.push_back(device);
}

void FidoInFlight::unregister(fido_dev_t* device) {
  std::lock_guard<std::mutex> hold(lock_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

bool FidoInFlight::cancelRequested() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cancelRequested_;
}

void FidoInFlight::cancelAll() {
  std::lock_guard<std::mutex> hold(lock_);
  // Flag and loop share one hold of the lock: a handle registered earlier gets the cancel, one
  // registered later clears the flag.
  cancelRequested_ = true;
  for (fido_dev_t* device : devices_) fido_dev_cancel(device);
}

std::size_t FidoInFlight::openCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return devices_.size();
}

}  // namespace kavri
