#include <cstdio>

int main() {
  std::fprintf(stderr, "usage: kestrix-cloud [--config PATH] <command> [options]\n");
  return 2;
}
