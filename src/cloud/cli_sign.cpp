// The sign command (waits for the manifest reader).
#include <cstdio>

#include "cloud/cli.h"

int CmdSign(int, char**, int) {
  std::fprintf(stderr, "kestrix-cloud: %s\n", "sign is not part of this build yet");
  return 1;
}
