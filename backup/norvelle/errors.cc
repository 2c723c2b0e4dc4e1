/*
 * Builds the text each REST client error shows from its stored fields with fmt, only when
 * Message() is called. The two wrapping types embed their cause's own Message() in the text.
 */
#include "backup/norvelle/errors.h"

#include <fmt/format.h>

namespace backup::norvelle {

std::string RestClientError::Message() const {
  return fmt::format("Rest client error ({} {}): {}", method, url, err.Message());
}

std::string HttpError::Message() const {
  // Only 400 and 403 use the body, and 403 returns it bare, so an empty body gives an empty text.
  // Any unlisted code, such as 304, shows its number.
  switch (code) {
    case 400:
      return fmt::format("Bad request executing {} {} due to {}", method, resource, body);
    case 401:
      return fmt::format("Authentication error executing \"{} {}\" check username and password",
                         method, resource);
    case 403:
      return body;
    case 500:
      return fmt::format(
          "Internal server error while executing \"{} {}\" check the server logs for more details",
          method, resource);
    default:
      return fmt::format("Recieved error {} while executing \"{} {}\"", code, method, resource);
  }
}

std::string ServiceNotAvailableError::Message() const {
  return fmt::format("Service `{}` is not available on target cluster", service);
}

std::string SSLNotAvailableError::Message() const {
  return fmt::format("SSL is not available for `{}` on target cluster", service);
}

// The certificate error's own text comes first, then a blank line and fixed advice about the
// verification and CA flags.
std::string UnknownAuthorityError::Message() const {
  return err.Message() +
         "\n\n"
         "If you are using self-signed certificates you can re-run this command with\n"
         "the --no-ssl-verify flag. Note however that disabling ssl verification\n"
         "means that nvbackupmgr will be vulnerable to man-in-the-middle attacks.\n"
         "\n"
         "For the most secure access to Norvelle make sure that you have X.509\n"
         "certificates set up in your cluster and use the --cacert flag to specify\n"
         "your client certificate.";
}

std::string BucketNotFoundError::Message() const {
  return fmt::format("Bucket {} doesn't exist", name);
}

}  // namespace backup::norvelle
