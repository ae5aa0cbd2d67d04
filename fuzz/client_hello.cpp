/*
 * Fuzzes SNI parsing of first bytes: a found name must be complete, nonempty and at most 255
 * bytes, and the classifier must agree on whether one was found.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/link/first_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name;
  bool needMore = false;
  bool found = kx::cloud::ParseSni(data, size, name, needMore);
  if (found && (needMore || name.empty() || name.size() > 255)) __builtin_trap();
  kx::cloud::FirstBytes first = kx::cloud::ClassifyFirstBytes(data, size);
  if (found != (first.verdict == kx::cloud::FirstBytesVerdict::TlsName)) __builtin_trap();
  kx::cloud::GateIdFromSni(name, "gw.example.net");
  return 0;
}
