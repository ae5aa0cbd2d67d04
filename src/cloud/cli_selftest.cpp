// The selftest command word: its flags, handed to the in-process self test.
#include <cstdio>
#include <cstring>

#include "cloud/cli.h"

int CmdSelfTest(int argc, char** argv, int first) {
  bool verbose = false;
  bool cabinetOnly = false;
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0) verbose = true;
    if (std::strcmp(argv[i], "--cabinet") == 0) cabinetOnly = true;
  }
  // The self test is not part of this build yet.
  (void)verbose;
  (void)cabinetOnly;
  std::fprintf(stderr, "kestrix-cloud: %s\n", "the self test is not part of this build");
  return 1;
}
