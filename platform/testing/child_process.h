#pragma once
// For tests that must watch code misbehave without taking the test binary
// down with it (a read that blocks for ever, a write that a resource limit
// cuts short), or that must run it as an ordinary user although the suite
// runs as root: the code runs in a forked child, bounded by an alarm.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testing_support {

// The owner of files made for a user without privileges.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// Runs `body` in a child and returns its result (0 to 255), or -1 when the
// child was killed (the alarm after `limit_s` seconds, a crash).
inline int RunInChild(const std::function<int()>& body, unsigned limit_s = 10) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(limit_s);
    ::_exit(body() & 0xFF);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: becomes the unprivileged user nobody for good. False when the
// change was refused.
inline bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) == 0 &&
         ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0 && ::geteuid() == kNobodyUid;
}

}  // namespace testing_support
