// A stream Session as the link of a FileTransfer.
#pragma once

#include "stream/session/session.h"
#include "stream/files/transfer_model.h"

namespace kx::stream {

// Forwards to the session, which must outlive the link. Thread-safe as the
// session's own send and bulkBytesPending are.
class SessionLink : public TransferLink {
 public:
  explicit SessionLink(Session& session) : session_(session) {}
  bool send(uint8_t channel, const uint8_t* data, size_t len) override { return session_.send(channel, data, len); }
  uint64_t bulkBytesPending() override { return session_.bulkBytesPending(); }

 private:
  Session& session_;
};

}  // namespace kx::stream
