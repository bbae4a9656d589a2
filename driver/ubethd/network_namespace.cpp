/*
 * Tells whether a network namespace is the machine's own, and moves the calling thread into
 * another one for the life of a NetworkNamespaceVisit. Enter checks the target, saves a descriptor
 * of the current namespace and switches; the destructor switches back through that descriptor. The
 * machine check treats doubt as a yes, so both callers refuse when it cannot be settled.
 */
#include "driver/ubethd/network_namespace.h"

#include "platform/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// In doubt (neither PID 1's nor kthreadd's namespace readable) ubethd
// refuses, so doubt is reported as the machine's namespace.
bool IsMachine(const struct stat& ns, std::string* why) {
  const std::optional<bool> machine = IsMachineNetworkNamespace(ns);
  if (!machine) {
    *why = "cannot read the machine's network namespace (/proc/1/ns/net)";
    return true;
  }
  return *machine;
}

}  // namespace

bool InInitialNetworkNamespace(std::string* why) {
  struct stat own {};
  if (stat("/proc/self/ns/net", &own) != 0) {
    *why = std::string("cannot read this process's network namespace: ") + std::strerror(errno);
    return true;
  }
  // Cleared so that an empty text after IsMachine means a definite answer, and a filled one keeps
  // its explanation of the doubt.
  why->clear();
  if (!IsMachine(own, why)) return false;
  if (why->empty()) *why = "this is the machine's initial network namespace";
  return true;
}

NetworkNamespaceVisit::~NetworkNamespaceVisit() {
  if (home_fd_ < 0) return;
  // Back home; a failure here would leave later sockets in the wrong
  // network, so it ends the process.
  if (setns(home_fd_, CLONE_NEWNET) != 0) _exit(2);
  close(home_fd_);
}

bool NetworkNamespaceVisit::Enter(const std::string& path, std::string* error) {
  const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    *error = "cannot open network namespace " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat target_stat {};
  std::string doubt;
  // The opened descriptor is examined, not the path again, so the namespace checked is the one
  // setns enters.
  if (fstat(target, &target_stat) != 0 || IsMachine(target_stat, &doubt)) {
    *error = doubt.empty() ? path + " is the machine's initial network namespace" : doubt;
    close(target);
    return false;
  }
  // Home must be opened before setns; afterwards this path would lead to the target.
  home_fd_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_fd_ < 0) {
    *error = std::string("cannot open this process's network namespace: ") + std::strerror(errno);
    close(target);
    return false;
  }
  if (setns(target, CLONE_NEWNET) != 0) {
    *error = "cannot enter network namespace " + path + ": " + std::strerror(errno);
    close(target);
    close(home_fd_);
    // With -1 the destructor does nothing, as the thread never left.
    home_fd_ = -1;
    return false;
  }
  close(target);
  return true;
}
