// libfido2's statuses as the errors the rest of the system knows.
#include <fido.h>

#include <string>

#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/FidoInFlight.hpp"
#include "FidoKit/LibFido2Provider.hpp"

namespace kavri {

FenwardenError LibFido2Provider::mapError(int status, fido_dev_t* device) {
  // Once a cancel was asked for, whatever the key answered is the cancel's
  // doing (a key may answer a cancelled request with any status).
  if (FidoInFlight::shared().cancelRequested()) return FenwardenError::cancelled();
  switch (status) {
    case FIDO_ERR_OPERATION_DENIED:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
    case FIDO_ERR_ACTION_TIMEOUT:
    case FIDO_ERR_UP_REQUIRED:
      return FenwardenError::touchTimeout();
    case FIDO_ERR_KEEPALIVE_CANCEL:
      return FenwardenError::cancelled();
    case FIDO_ERR_NO_CREDENTIALS:
      return FenwardenError::credentialNotOnThisKey();
    case FIDO_ERR_PIN_INVALID: {
      int retries = -1;  // stays -1 when the key does not answer
      (void)fido_dev_get_retry_count(device, &retries);
      return FenwardenError::pinInvalid(retries);
    }
    case FIDO_ERR_PIN_BLOCKED:
      return FenwardenError::pinBlocked();
    case FIDO_ERR_PIN_AUTH_BLOCKED:
      return FenwardenError::pinAuthBlocked();
    case FIDO_ERR_PIN_POLICY_VIOLATION:
      return FenwardenError::pinPolicyViolation();
    case FIDO_ERR_PIN_NOT_SET:
      return FenwardenError::pinNotSetOnKey();
    case FIDO_ERR_PIN_REQUIRED:
      return FenwardenError::pinRequired();
    default: {
      const char* name = fido_strerr(status);
      return FenwardenError::hdiutilFailure(
          status, std::string("libfido2: ") + (name ? name : "fido error " + std::to_string(status)));
    }
  }
}

}  // namespace kavri
