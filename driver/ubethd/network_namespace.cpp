#include "driver/ubethd/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The machine's network namespace is PID 1's. Where PID 1 hides its
// namespaces (a container's supervisor), kthreadd's serves: kernel threads
// always live in the machine's namespace.
bool StatInitial(struct stat* initial, std::string* why) {
  if (stat("/proc/1/ns/net", initial) == 0) return true;
  const int pid1_errno = errno;
  std::ifstream comm("/proc/2/comm");
  std::string name;
  if (std::getline(comm, name) && name == "kthreadd" && stat("/proc/2/ns/net", initial) == 0)
    return true;
  *why = std::string("cannot read the machine's network namespace (/proc/1/ns/net): ") +
         std::strerror(pid1_errno);
  return false;
}

}  // namespace

bool InInitialNetworkNamespace(std::string* why) {
  struct stat initial {};
  struct stat own {};
  if (!StatInitial(&initial, why)) return true;
  if (stat("/proc/self/ns/net", &own) != 0) {
    *why = std::string("cannot read this process's network namespace: ") + std::strerror(errno);
    return true;
  }
  if (SameFile(initial, own)) {
    *why = "this is the machine's initial network namespace";
    return true;
  }
  return false;
}

NetworkNamespaceVisit::~NetworkNamespaceVisit() {
  if (home_fd_ < 0) return;
  // Back home; a failure here would leave later sockets in the wrong
  // network, so it ends the process.
  if (setns(home_fd_, CLONE_NEWNET) != 0) _exit(2);
  close(home_fd_);
}

bool NetworkNamespaceVisit::Enter(const std::string& path, std::string* error) {
  struct stat initial {};
  if (!StatInitial(&initial, error)) return false;
  const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    *error = "cannot open network namespace " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat target_stat {};
  if (fstat(target, &target_stat) != 0 || SameFile(target_stat, initial)) {
    *error = path + " is the machine's initial network namespace";
    close(target);
    return false;
  }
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
    home_fd_ = -1;
    return false;
  }
  close(target);
  return true;
}
