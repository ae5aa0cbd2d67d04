// The readers of state.json and orgs.json on arbitrary JSON text; whatever
// they accept must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud/state/store.h"

namespace {

std::string Dump(const kx::cloud::StateStore& s) { return s.stateToJson().dump(2) + s.orgsToJson().dump(2); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::json::Value value;
  if (!kx::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), value)) return 0;
  kx::cloud::StateStore first("/nonexistent");
  std::string err;
  if (!first.stateFromJson(value, err) || !first.orgsFromJson(value, err)) return 0;
  kx::cloud::StateStore second("/nonexistent");
  if (!second.stateFromJson(first.stateToJson(), err) || !second.orgsFromJson(first.orgsToJson(), err)) std::abort();
  if (Dump(first) != Dump(second)) std::abort();
  return 0;
}
