// The selftest command word: its flags, handed to the in-process self test.
#include <cstring>

#include "cloud/cli/cli.h"
#include "cloud/selftest/selftest.h"

int CmdSelfTest(int argc, char** argv, int first) {
  bool verbose = false;
  bool cabinetOnly = false;
  // Words other than the two flags are ignored.
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0) verbose = true;
    if (std::strcmp(argv[i], "--cabinet") == 0) cabinetOnly = true;
  }
  return kx::cloud::RunSelfTest(verbose, cabinetOnly);
}
