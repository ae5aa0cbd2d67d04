// Access-rule conditions arrive in cabinet request bodies: JSON text, then
// the conditions reader, then the writer on whatever was accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud/state/conditions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::json::Value value;
  if (!kx::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), value)) return 0;
  kx::cloud::Conditions conditions;
  std::string err;
  if (kx::cloud::ParseConditions(conditions, value, 1000, err)) {
    (void)kx::cloud::ConditionsToJson(conditions).dump(-1);
  }
  return 0;
}
