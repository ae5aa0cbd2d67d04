// Relay entries of launch parameters built from the relays the hub
// configuration and its welcome announce. Lives beside the configuration
// because it reads kx::cloud::Relay; named in the stream namespace, where
// its result type is.
#pragma once

#include <string>
#include <vector>

#include "cloud/state/config.h"
#include "stream/launch/launch_params.h"

namespace kx::stream {

// The relays of `first`, then those of `second`, each with `token`. An entry
// with an empty address is skipped, and so is one whose address (byte-exact)
// is already listed: the first occurrence wins, with its name. Pure; never
// fails.
std::vector<RelayParam> MergeRelayLists(const std::vector<kx::cloud::Relay>& first,
                                        const std::vector<kx::cloud::Relay>& second,
                                        const std::string& token);

}  // namespace kx::stream
