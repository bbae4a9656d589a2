#pragma once

// The utility's settings: what the user (or an installer) may change without
// touching the registry. They live in an INI file under the user's
// configuration directory, and each can be overridden from the environment:
//
//   file: $QBX_SETTINGS_FILE, else <config dir>/velmora/qbxdiag.conf
//
//   [device]
//   password=...            QBX_DEVICE_PASSWORD       default pelto
//   web_address=...         QBX_WEB_ADDRESS           default http://192.168.1.1
//   destination=...         QBX_DESTINATION_ADDRESS   default 255.255.255.255
//   [prompt]
//   example_user_name=...   QBX_EXAMPLE_USER_NAME     default user@isp
//   placeholder_password=.. QBX_PLACEHOLDER_PASSWORD  default ***
//   [history]
//   max_age_days=...        QBX_HISTORY_MAX_AGE_DAYS  default 400
//   max_megabytes=...       QBX_HISTORY_MAX_MEGABYTES default 500
//   record=...              QBX_HISTORY_RECORD        default 1 (qbxdiag records)
//
// The device password only ever goes into a request's digest. It is never
// logged or shown, and it is taken from the file only when nobody but its
// owner can read or write the file; the destination only when nobody else
// can write it (it decides who receives the digests).

#include <cstddef>
#include <string>
#include <vector>

struct Settings {
  static constexpr const char* kFileVariable = "QBX_SETTINGS_FILE";
  // A settings file is a few lines; anything larger is not one.
  static constexpr std::size_t kMaxFileBytes = 64 * 1024;

  std::string device_password = "pelto";
  // Shown in the no-device message for users of the USB port.
  std::string web_address = "http://192.168.1.1";
  // Where requests go; the limited broadcast reaches the modem on the local
  // segment whatever its IP configuration.
  std::string destination_address = "255.255.255.255";
  // The file or the environment named a destination that is not a dotted
  // quad of four decimal numbers (the default stands in its place).
  bool destination_refused = false;
  // Pre-fill of the PPP credentials prompt.
  std::string example_user_name = "user@isp";
  std::string placeholder_password = "***";
  // The line history's automatic bound, whichever comes first, and whether
  // qbxdiag records while it runs.
  int history_max_age_days = 400;
  int history_max_megabytes = 500;
  bool history_record = true;

  // Settings file path from the environment, or the per-user default.
  static std::string DefaultPath();

  // Reads the file at `path` (a missing file gives the defaults), then the
  // environment overrides. Problems (unusable values, a password in a file
  // others can read) are described in `problems`, never with a secret in
  // them; the affected setting keeps its default.
  static Settings Load(const std::string& path, std::vector<std::string>* problems);
};
