// The serve command (waits for the hub engine and the cabinet).
#include <cstdio>

#include "cloud/cli.h"

void OnSignal(int) {}

int Serve(const kx::cloud::HubConfig&, int, char**, int) {
  std::fprintf(stderr, "kestrix-cloud: %s\n", "serve is not part of this build yet");
  return 1;
}
