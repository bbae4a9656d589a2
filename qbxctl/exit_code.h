#pragma once

// qbxctl's exit codes, an interface for scripts (documented in README.md),
// and the error that ends a command with one of them.

#include <stdexcept>
#include <string>

enum class ExitCode : int {
  kSuccess = 0,
  kModemError = 1,  // the modem answered with an error (for `test`: a test did not pass)
  kUsage = 2,       // usage or an invalid value; nothing was sent
  kNoDevice = 3,    // no QBX-460E answered (or the network cannot be used)
  kTimeout = 4,     // the modem stopped answering
};

// The exit code for an MVCP error code (platform Exception's help context).
ExitCode ExitCodeForMvcpError(int code);

// Ends a command: the message goes to standard error, the code is the
// process's exit code.
class CommandError : public std::runtime_error {
 public:
  CommandError(ExitCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ExitCode Code() const { return code_; }

 private:
  ExitCode code_;
};

// Shorthand for the commonest case: bad input, nothing sent.
[[noreturn]] void ThrowUsage(const std::string& message);
