// Writes drive folders the way the creation flow leaves them (a header with
// a security-key and a recovery-phrase unlocker, over fresh random secrets
// that are thrown away) and registers them in the user's settings store, so
// that the application finds them at start as it would on a user's machine.
// The drives stay locked: no image is made, nothing can open them.
//
//   FenwardenAppBenchDrives <drive folder>...
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/NewVault.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace {

using namespace kavri;

void writeDrive(const std::filesystem::path& folder) {
  const std::string vaultID = NewVault::randomVaultID();
  const std::string createdAt = NewVault::internetDateTime(std::chrono::system_clock::now());
  const SecureBytes vmk = SecureBytes::random(32);
  const SecureBytes secret = SecureBytes::random(32);
  const SecureBytes entropy = SecureBytes::random(32);
  const SecureBytes credentialID = SecureBytes::random(64);
  const SecureBytes salt = SecureBytes::random(32);
  auto first = VaultCrypto::makeFidoUnlocker(NewVault::firstUnlockerID, NewVault::firstUnlockerLabel,
                                             credentialID.bytes(), salt.bytes(), secret, vmk, vaultID, createdAt,
                                             UnlockerType::fido2HmacSecret);
  auto recovery = VaultCrypto::makeRecoveryUnlocker(NewVault::recoveryUnlockerID, entropy, vmk, vaultID, createdAt);
  const auto sizeMB = NewVault::capacityMB(NewVault::fileSystemBytes(folder.parent_path()));
  HeaderStore::write(NewVault::header(vaultID, createdAt, sizeMB, true, std::move(first), std::move(recovery)),
                     VaultLayout(folder));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <drive folder>...\n", argv[0]);
    return 2;
  }
  try {
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
      const auto folder = std::filesystem::absolute(argv[i]);
      writeDrive(folder);
      paths.push_back(VaultLayout(folder).root.string());
    }
    SettingsStore settings(SettingsStore::defaultFile());
    if (!settings.setStrings(VaultRegistry::defaultsKey, paths)) {
      std::fprintf(stderr, "could not write %s\n", settings.file().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not write the drives: %s\n", e.what());
    return 1;
  }
  return 0;
}
