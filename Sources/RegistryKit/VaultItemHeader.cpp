// A drive item's header after the registry rewrote it.
#include "RegistryKit/VaultItem.hpp"

namespace kavri {

void VaultItem::adoptHeader(const Header& written) {
  if (written.vaultID != id) return;
  header = written;
  coordinator_->adoptHeader(written);
}

}  // namespace kavri
