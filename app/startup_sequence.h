#pragma once

// The utility's start: message files, the single client, discovery of the
// modem, the device identity, and then one of two roads. With exactly two
// arguments ("/U<user>" "/P<password>", the installer's use) the credentials
// are written to the modem and the program ends without a window; otherwise
// the PPP prompt may run once and the main window runs until it is closed.
// Whether the credentials are still to be asked for is remembered in the
// registry value PPPPWDChanged.
//
// main() is a thin wrapper: it makes the application object, the registry
// store, the settings and the user interface, and runs this sequence; tests
// drive the same sequence in-process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class RegistryStore;
struct Settings;

struct PppCredentials {
  std::string user_name;
  std::string password;
};

// What the sequence needs from the desktop. The widget implementation shows
// message boxes, the prompt and the main window; the console one, for the
// headless road on a machine without a display, only writes to stderr.
class StartupUi {
 public:
  virtual ~StartupUi() = default;
  // A plain message with an OK button (the cable message).
  virtual void ShowMessage(const std::string& text) = 0;
  // The application's standard display of an error.
  virtual void ShowError(const std::string& text) = 0;
  // The modal PPP prompt, pre-filled from the settings. The credentials when
  // it was closed with OK, nothing otherwise.
  virtual std::optional<PppCredentials> AskCredentials(const Settings& settings) = 0;
  // Makes the main window the main form and runs the message loop until the
  // window has been closed.
  virtual void RunMainWindow() = 0;
};

// Registry values and their meanings.
inline constexpr const char* kRegPppPasswordChanged = "PPPPWDChanged";
inline constexpr const char* kRegBrandNo = "BrandNo";
inline constexpr std::int32_t kCredentialsStored = 1;
inline constexpr std::int32_t kNoModemOrSocket = 0;
inline constexpr std::int32_t kOtherFailure = -1;

// The no-device error of start-up, outside the message tables.
inline constexpr int kNoDeviceCode = 2;

inline constexpr const char* kCableMessage =
    "You have not connected your Ethernet cable. Please connect it now and then click OK.";

// "/U" and "/P" arguments of the headless road: the text after each prefix,
// or an empty text when the argument does not begin with it (the prefixes
// are case-sensitive).
PppCredentials ParseCredentialArguments(const std::string& first, const std::string& second);

// The no-device message with the web-management address of the settings.
std::string NoDeviceMessage(const std::string& web_address);

// BrandNo as read at start (0 when it could not be read), for the diagnostic
// dialog, which hides its user-details page for brand 1.
int CurrentBrandNo();

struct StartupOutcome {
  bool headless = false;
  // The MAC text of the modem found, empty when none was.
  std::string device_mac;
  bool prompted = false;
  bool credentials_sent = false;
  bool main_window_ran = false;
  // The error that ended the sequence (0: none).
  int error_code = 0;
  std::string error_message;
  int brand_no = 0;
  // The process exit code: always 0.
  int exit_code = 0;
};

class StartupSequence {
 public:
  static constexpr int kDiscoveryTimeout10ms = 300;

  // `args` are the command-line arguments without the program name;
  // `message_dirs` are where "common.err", "mvcp.err" and "mvcp.msg" are
  // looked for, each file in the first folder that holds it: the program's
  // own folder (a build tree), then the installed data folder.
  StartupSequence(std::vector<std::string> args, std::vector<std::string> message_dirs,
                  RegistryStore& registry, const Settings& settings, StartupUi& ui);

  // Runs the whole sequence, the main window's message loop included, and
  // tears the client down at the end (it waits for requests still pending).
  StartupOutcome Run();

  // How long the discovery listens, in 10 ms units: kDiscoveryTimeout10ms
  // as made; tests with a modem on the loopback listen less.
  int DiscoveryTimeout10ms() const { return discovery_timeout_10ms_; }
  void SetDiscoveryTimeout10ms(int timeout_10ms) { discovery_timeout_10ms_ = timeout_10ms; }

 private:
  void LoadMessageFiles();
  std::string Discover();
  void SendCredentials(const PppCredentials& credentials);
  void RunNormalRoad(StartupOutcome& outcome);

  std::vector<std::string> args_;
  std::vector<std::string> message_dirs_;
  RegistryStore& registry_;
  const Settings& settings_;
  StartupUi& ui_;
  int discovery_timeout_10ms_ = kDiscoveryTimeout10ms;
};
