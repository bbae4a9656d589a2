#pragma once

// qbxsim answers broadcasts and ubethd creates TAP interfaces; neither may
// ever do so in the machine's own network, only in the private namespaces of
// scripts/netns-run and the lab. The machine's network is the namespace of
// PID 1 and of the kernel's threads (kthreadd, PID 2, never leaves it);
// either may be unreadable (a PID 1 that refuses inspection, as a sandbox's
// supervisor does, or a PID namespace without kthreadd).

#include <sys/stat.h>

#include <optional>

// Whether the namespace file described by `ns` (a stat of /proc/PID/ns/net or
// a /run/netns entry) is the machine's own; nothing when neither PID 1's nor
// kthreadd's namespace can be read.
std::optional<bool> IsMachineNetworkNamespace(const struct stat& ns);

// The same for this process's own network namespace.
std::optional<bool> InMachineNetworkNamespace();
