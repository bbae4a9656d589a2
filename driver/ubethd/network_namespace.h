// ubethd creates and opens TAP interfaces; none of that may ever happen in
// the machine's own network, only in the private namespaces of the lab and
// the tests. Which namespace is the machine's: platform/network_namespace.h.
#pragma once

#include <string>

// TRUE when the calling process is in the machine's network namespace, or when
// that cannot be told (no /proc, no right to look): in doubt, refuse.
bool InInitialNetworkNamespace(std::string* why);

// Runs inside the network namespace of the file at path (a /run/netns entry
// or /proc/PID/ns/net), then returns to the caller's own. Refuses the
// machine's namespace. Single-threaded callers only (setns moves the thread).
class NetworkNamespaceVisit {
 public:
  NetworkNamespaceVisit() = default;
  ~NetworkNamespaceVisit();
  NetworkNamespaceVisit(const NetworkNamespaceVisit&) = delete;
  NetworkNamespaceVisit& operator=(const NetworkNamespaceVisit&) = delete;
  // FALSE with *error when the namespace cannot be entered.
  bool Enter(const std::string& path, std::string* error);

 private:
  int home_fd_ = -1;
};
