/*
 * Maps MVCP error codes to fixed wording; only a time-out depends on other_answered, and unlisted
 * codes become the general modem error.
 */
#include "history/offline_reason.h"

#include "platform/messages.h"

std::string OfflineReason(int mvcp_code, bool other_answered) {
  switch (mvcp_code) {
    case MVCP_ERR_TIMEOUT:
      return other_answered ? kReasonOtherDevice : kReasonTimeout;
    case MVCP_ERR_PASSWORD:
      return kReasonWrongPassword;
    case MVCP_ERR_SOCKET_NOT_READY:
    case MVCP_ERR_SOCKET_IO:
      return kReasonNetwork;
    default:
      return kReasonModemError;
  }
}
