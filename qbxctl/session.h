#pragma once

// One run of a qbxctl command on the MVCP library: the single client, the
// device identity, finding the modem, and synchronous get and set with the
// command's time-out. Everything runs on the thread of the application
// object; synchronous requests wait in Qt's event loop.

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/reading.h"
#include "mvcp/var_list.h"
#include "qbxctl/exit_code.h"

class QxMVCPClient;

struct SessionOptions {
  std::string password;  // the device password; only ever part of a digest
  std::string destination = "255.255.255.255";
  std::optional<std::string> mac;  // twelve hex digits: the modem without discovery
  int timeout_ms = 1000;           // each get and set
  int wait_ms = 3000;              // the discovery window
};

// What a discovery heard, in arrival order.
struct DiscoveryOutcome {
  std::vector<DeviceInfo> devices;
  // Answers that carried an error (a device that refused the password, an
  // answer that did not decode), and the last such error.
  int refused = 0;
  int last_error_code = 0;
  std::string last_error_message;
};

class Session {
 public:
  // Raises CommandError when the network cannot be used.
  explicit Session(SessionOptions options);
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Every device that answers within `wait_ms`. With `stop_at_model`, the
  // discovery ends as soon as a device of that model answers.
  DiscoveryOutcome Discover(int wait_ms, const char* stop_at_model = nullptr);

  // The modem the command talks to: the --mac one, or the first QBX-460E to
  // answer a discovery (found once per session). Raises CommandError: no
  // device (3), or the devices that answered refused the request (1).
  const DeviceInfo& Device();
  // Like Device(), but nothing when no modem answered; `why` says why.
  std::optional<DeviceInfo> TryDevice(std::string* why);

  // Synchronous get and set addressed to Device(). Raise the MVCP error
  // (platform Exception) on failure.
  void Get(QxMVCPVarList& list);
  void Set(const QxMVCPVarList& list);

  // One status reading now. Raises like Device() and Get().
  Reading ReadOnline();
  // One status reading now; offline, with the error text, when the modem
  // does not answer (or no modem can be found); `failure` then receives the
  // exit code that error stands for.
  Reading ReadStatus(ExitCode* failure = nullptr);

  const SessionOptions& Options() const { return options_; }

 private:
  int Timeout10ms(int ms) const;

  SessionOptions options_;
  std::unique_ptr<QObject> owner_;  // owns the client
  QxMVCPClient* client_ = nullptr;
  // Why the last discovery found no modem, in plain words.
  std::string not_found_reason_ = "no device answered";
  std::optional<DeviceInfo> device_;
  // Why the last search found nothing, as an exit code.
  ExitCode not_found_code_ = ExitCode::kNoDevice;
};

// "02:51:42:46:00:01", "02-51-42-46-00-01" or "025142460001" in any letter
// case as twelve upper-case hex digits; nothing for anything else.
std::optional<std::string> NormaliseMac(std::string_view text);
