// Benchmarks that broadcast MVCP requests run only inside scripts/netns-run
// (a private network whose default route is loopback).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// False, with a word on stderr, outside the private network.
inline bool InsidePrivateNetwork() {
  const char* inside = std::getenv("QBX_NETNS");
  if (inside != nullptr && std::strcmp(inside, "1") == 0) return true;
  std::fprintf(stderr, "broadcasts MVCP requests: run under scripts/netns-run\n");
  return false;
}
