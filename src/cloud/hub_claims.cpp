// Link-code claims arriving on a claim connection.

#include "cloud/hub.h"

namespace kx::cloud {

// The claim exchange is not served by this hub yet: the connection is
// closed at once instead of being left to run into the claim time limit.
void Hub::onClaim(Conn* claim, const std::string& /*text*/) {
  closeConn(claim, "claims are not served yet");
}

}  // namespace kx::cloud
