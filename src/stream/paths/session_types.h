// Small types of a stream session's configuration that launch parameters
// and file transfer share with the session itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "stream/net/endpoint.h"

namespace kx::stream {

// Which end of a session this side is.
enum class Role : uint8_t { Host = 1, Viewer = 2 };

inline constexpr size_t kRelayTokenSize = 16;

// One relay a session may use: its address, the binding token the relay
// expects, and a name for log lines and statistics.
struct RelaySpec {
  Endpoint address;
  std::array<uint8_t, kRelayTokenSize> token{};
  std::string name;
};

}  // namespace kx::stream
