#pragma once

// Why a reading is offline, in the plain words qbxctl prints and the history
// keeps, rather than the MVCP library's message texts.

#include <string>

// The words for an MVCP error code (platform/messages.h). `other_answered`:
// answers came during the wait, but from another device than the one asked.
std::string OfflineReason(int mvcp_code, bool other_answered = false);

inline constexpr const char* kReasonTimeout = "time-out";
inline constexpr const char* kReasonWrongPassword = "wrong password";
inline constexpr const char* kReasonOtherDevice = "another device answered";
inline constexpr const char* kReasonNoDevice = "no device answered";
inline constexpr const char* kReasonNetwork = "network unusable";
inline constexpr const char* kReasonModemError = "modem error";
