// Prints the built-in update keys, one a line.
#include <iostream>

#include "FenwardenCore/UpdateManifest.hpp"

int main() {
  for (const auto& key : kavri::UpdateManifest::builtInPublicKeys()) std::cout << key << '\n';
  return 0;
}
