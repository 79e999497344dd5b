/*
 * Saves, finds and deletes header copies by handing HeaderBytes output to the keychain under a
 * name derived from the folder's path. Exceptions end here: a failed save or removal goes
 * unreported, and a failed lookup looks the same as a missing item.
 */
#include "FenwardenCore/HeaderMirror.hpp"

#include <atomic>

#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/Keychain.hpp"
#include "FenwardenCore/VaultLayout.hpp"

namespace kavri::HeaderMirror {
namespace {
std::atomic<bool> switchedOn{false};
}

bool enabled() noexcept { return switchedOn.load(std::memory_order_relaxed); }
void setEnabled(bool on) noexcept { switchedOn.store(on, std::memory_order_relaxed); }

std::string_view currentService() noexcept { return KAVRI_KEYCHAIN_SERVICE; }
std::string_view legacyService() noexcept { return KAVRI_KEYCHAIN_LEGACY_SERVICE; }

// Making the path absolute lets a relative path and its absolute form name the same item. If that
// fails, the path is used as given.
std::string account(const std::filesystem::path& drivePath) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(drivePath, ec);
  return VaultLayout(ec ? drivePath : absolute).root.string();
}

void save(const Header& header, const std::filesystem::path& drivePath) noexcept {
  if (!enabled()) return;
  try {
    const auto bytes = HeaderBytes::serialize(header);
    Keychain::replace(currentService(), account(drivePath), bytes);
  } catch (...) {
  }
}

std::optional<Header> lookup(const std::filesystem::path& drivePath, std::string_view service) noexcept {
  try {
    auto bytes = Keychain::find(service, account(drivePath));
    if (!bytes) return std::nullopt;
    return HeaderBytes::deserialize(*bytes);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Header> load(const std::filesystem::path& drivePath) noexcept {
  if (!enabled()) return std::nullopt;
  if (auto header = lookup(drivePath, currentService())) return header;
  auto legacy = lookup(drivePath, legacyService());
  // The legacy item stays in place, so if this save fails the next load finds it and tries again.
  if (legacy) save(*legacy, drivePath);
  return legacy;
}

void remove(const std::filesystem::path& drivePath) noexcept {
  if (!enabled()) return;
  try {
    const std::string name = account(drivePath);
    Keychain::remove(currentService(), name);
    // Both items have to go: a legacy one left behind would be found by the next load and copied
    // to the current service.
    Keychain::remove(legacyService(), name);
  } catch (...) {
  }
}

}  // namespace kavri::HeaderMirror
