#include <cstdio>

#include "core/version.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("Tavolet %s\n", tavolet::core::kProductVersion);
  return 0;
}
