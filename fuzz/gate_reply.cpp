// Gate replies arrive from the network: the reply reader, the base64 member
// decoder and the error text built from what the reply carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/gate_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::GateReply reply;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ok = kx::ParseReply(text, reply);
  if (!ok && (reply.ok || !reply.error.empty() || !reply.message.empty())) std::abort();
  std::vector<uint8_t> bytes;
  reply.bytes("data", bytes);
  if (kx::GateErrorText(reply.error, reply.message).empty()) std::abort();
  return 0;
}
