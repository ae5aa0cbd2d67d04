// Which end of a stream session this is.
#pragma once

#include <cstdint>

namespace kx::stream {

enum class Role : uint8_t { Host = 1, Viewer = 2 };

}  // namespace kx::stream
