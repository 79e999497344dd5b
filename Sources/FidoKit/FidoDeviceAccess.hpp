// The one seam between LibFido2Provider and the way keys are found and
// reached. Production leaves it empty: libfido2 lists the keys on the USB HID
// bus (hidraw on Linux) and opens them by path. A test hands in its own
// listing and the I/O functions of a software authenticator instead, and the
// whole provider above it runs unchanged.
#pragma once

#include <fido.h>

#include <cstddef>
#include <functional>

namespace kavri {

struct FidoDeviceAccess {
  // Fills the list as fido_dev_info_manifest does (same arguments, same status).
  std::function<int(fido_dev_info_t* list, std::size_t capacity, std::size_t* found)> manifest;
  // Installed on every new handle before it is opened by path.
  fido_dev_io_t io{};
};

}  // namespace kavri
