/*
 * Identifies a namespace by the device and inode numbers of its file under /proc, compared with
 * those of PID 1 and kthreadd.
 */
#include "platform/network_namespace.h"

#include <string>

#include "platform/small_file.h"

std::optional<bool> IsMachineNetworkNamespace(const struct stat& ns) {
  std::optional<bool> same;
  const auto compare = [&](const char* path) {
    struct stat other {};
    if (::stat(path, &other) != 0) return;
    // Once true it stays true; a failed stat returns before this line and leaves the result
    // untouched.
    same = same.value_or(false) || (ns.st_dev == other.st_dev && ns.st_ino == other.st_ino);
  };
  compare("/proc/1/ns/net");
  std::string error;
  const std::optional<SmallFile> comm = ReadSmallFile("/proc/2/comm", 64, &error);
  // In a PID namespace, PID 2 can be an ordinary process, so its name is checked first.
  if (comm && comm->bytes == "kthreadd\n") compare("/proc/2/ns/net");
  return same;
}

std::optional<bool> InMachineNetworkNamespace() {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return std::nullopt;
  return IsMachineNetworkNamespace(self);
}
