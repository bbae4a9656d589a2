#include "qbxctl/exit_code.h"

#include "platform/messages.h"

ExitCode ExitCodeForMvcpError(int code) {
  switch (code) {
    case MVCP_OK:
      return ExitCode::kSuccess;
    case MVCP_ERR_TIMEOUT:
      return ExitCode::kTimeout;
    // No socket, or it cannot send: nothing on the segment can be reached.
    case MVCP_ERR_SOCKET_NOT_READY:
    case MVCP_ERR_SOCKET_IO:
      return ExitCode::kNoDevice;
    // Refused before sending: a value the codec cannot put on the wire.
    case MVCP_ERR_BAD_MAC:
    case MVCP_ERR_BAD_VALUE_TYPE:
      return ExitCode::kUsage;
    default:
      return ExitCode::kModemError;
  }
}

void ThrowUsage(const std::string& message) {
  throw CommandError(ExitCode::kUsage, message);
}
