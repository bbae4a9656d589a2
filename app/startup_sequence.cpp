/*
 * Takes start-up through one straight pass: message files, discovery, the identity of the modem
 * found, then either the credentials or the prompt and main window. The steps share the
 * process-wide current device, which must be set before the requests that rely on it are made, and
 * the brand number. Failures travel as Exception to the single handler in Run, which turns them
 * into a registry value and a message. The client exists from the start of that pass until after
 * the handler.
 */
#include "app/startup_sequence.h"

#include <QHostAddress>
#include <QObject>

#include <memory>
#include <utility>

#include "app/catalogue/catalogue.h"
#include "app/startup_trace.h"
#include "mvcp/client.h"
#include "mvcp/device.h"
#include "mvcp/request.h"
#include "mvcp/var_list.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "platform/registry_store.h"
#include "platform/settings.h"

namespace {

constexpr const char* kBroadcastMac = "FFFFFFFFFFFF";

// Kept outside the class because the diagnostic dialog's factory asks for it without having the
// sequence at hand. Only RunNormalRoad fills it, so it stays 0 on the headless road.
int g_brand_no = 0;

std::string TextAfterPrefix(const std::string& argument, const char* prefix) {
  const std::string p(prefix);
  // With the prefix "/U", "/Uanna" gives "anna" and "/uanna" gives an empty text. A bare "/U"
  // gives an empty text too, so the result does not tell a missing prefix from a missing value.
  return argument.compare(0, p.size(), p) == 0 ? argument.substr(p.size()) : std::string();
}

}  // namespace

PppCredentials ParseCredentialArguments(const std::string& first, const std::string& second) {
  return {TextAfterPrefix(first, "/U"), TextAfterPrefix(second, "/P")};
}

std::string NoDeviceMessage(const std::string& web_address) {
  return "No device found!\n"
         "This is an Ethernet Diagnostic program. If you are using USB connection, please use " +
         web_address + " to monitor the QBX-460E.";
}

int CurrentBrandNo() {
  return g_brand_no;
}

StartupSequence::StartupSequence(std::vector<std::string> args,
                                 std::vector<std::string> message_dirs, RegistryStore& registry,
                                 const Settings& settings, StartupUi& ui)
    : args_(std::move(args)),
      message_dirs_(std::move(message_dirs)),
      registry_(registry),
      settings_(settings),
      ui_(ui) {}

StartupOutcome StartupSequence::Run() {
  StartupOutcome outcome;
  outcome.headless = args_.size() == 2;
  // Clears what an earlier run in the same process may have left, since an error before
  // RunNormalRoad would otherwise report the old brand.
  g_brand_no = 0;

  // Owns the single client for the whole run and is never shown. A plain
  // object rather than a window, so the headless road needs no display.
  auto hidden_form = std::make_unique<QObject>();
  hidden_form->setObjectName(QStringLiteral("HiddenForm"));

  try {
    auto* client = new QxMVCPClient(hidden_form.get());
    client->SetDestination(
        QHostAddress(QString::fromLatin1(settings_.destination_address.c_str())));
    QxMVCPDevice::Current() = QxMVCPDevice{};

    LoadMessageFiles();

    // Requests copy the identity when they are made: the discovery goes to
    // every device, the later requests to the modem found.
    QxMVCPDevice::Current() = QxMVCPDevice{kBroadcastMac, settings_.device_password};
    TraceStartup("discovery started");
    const std::string mac = Discover();
    TraceStartup("discovery ended");
    // Discover either returns the address of a matching modem or throws, so this line is not
    // reached without one and device_mac then stays empty.
    QxMVCPDevice::Current() = QxMVCPDevice{mac, settings_.device_password};
    outcome.device_mac = mac;

    if (outcome.headless) {
      SendCredentials(ParseCredentialArguments(args_[0], args_[1]));
      outcome.credentials_sent = true;
    } else {
      RunNormalRoad(outcome);
    }
  } catch (const Exception& e) {
    // The main window also runs inside the try block, so an Exception that leaves it ends up here
    // as well as one from discovery or from writing the credentials.
    outcome.error_code = e.HelpContext();
    outcome.error_message = e.Message();
    // The two socket errors store 0 and show the cable message; other codes store -1 and show
    // their own text. Neither value is kCredentialsStored, so a later normal start prompts again
    // unless the brand is 1.
    if (e.HelpContext() == MVCP_ERR_SOCKET_IO || e.HelpContext() == MVCP_ERR_SOCKET_NOT_READY) {
      registry_.WriteInt32(kRegPppPasswordChanged, kNoModemOrSocket);
      ui_.ShowMessage(kCableMessage);
    } else {
      registry_.WriteInt32(kRegPppPasswordChanged, kOtherFailure);
      ui_.ShowError(e.Message());
    }
  }

  // The client goes with its form; it waits for requests still pending.
  hidden_form.reset();
  outcome.brand_no = g_brand_no;
  return outcome;
}

void StartupSequence::LoadMessageFiles() {
  for (const MessageTable table :
       {MessageTable::kCommon, MessageTable::kMvcp, MessageTable::kRequestTemplates}) {
    LoadMessageFileFromFirst(table, message_dirs_);
  }
}

std::string StartupSequence::Discover() {
  QxMVCPRequest discovery;
  discovery.Variables().Assign(QxMVCPVarList(catalogue::DiscoveryList()));
  discovery.SetTimeout(discovery_timeout_10ms_);

  // Answers come in the order they arrived; devices of other models that
  // answer too are passed over.
  for (bool more = discovery.DiscoverNext(true); more; more = discovery.DiscoverNext(false)) {
    const QxMVCPVariable& answer = discovery.Variables().Item(0);
    // Member 0 is compared as the model name and member 1 is returned as the address, so an answer
    // with fewer than two members is skipped before either is read.
    if (!answer.IsGroup() || answer.response_list->Count() < 2) continue;
    if (answer.response_list->Member(0).value == catalogue::kModelName) {
      return answer.response_list->Member(1).value;
    }
  }
  // An installer only learns that the network is not there.
  if (args_.size() == 2) RaiseMvcpError(MVCP_ERR_SOCKET_IO);
  // Reached on the normal road only. There the user gets this text with its own code, while the
  // headless road has already raised the socket error above.
  throw Exception(NoDeviceMessage(settings_.web_address), kNoDeviceCode);
}

// Both requests are made after Run has put the found modem into the current device, so they are
// addressed to it and not to the broadcast address. The credentials must be set before the store
// action, which would otherwise keep the old ones.
void StartupSequence::SendCredentials(const PppCredentials& credentials) {
  QxMVCPRequest credentials_request;
  credentials_request.Variables().Assign(QxMVCPVarList(catalogue::CredentialsList()));
  QxMVCPRequest action_request;
  action_request.Variables().Assign(QxMVCPVarList(catalogue::ActionList()));

  credentials_request.Variables().Item(0).value = credentials.user_name;
  credentials_request.Variables().Item(1).value = credentials.password;
  credentials_request.Set();
  // The modem keeps what was just written in its stored configuration.
  action_request.Variables().Item(0).value = std::to_string(catalogue::kActionStore);
  action_request.Set();
  // Written last, so the value becomes 1 only when both Set() calls have returned without
  // throwing.
  registry_.WriteInt32(kRegPppPasswordChanged, kCredentialsStored);
}

void StartupSequence::RunNormalRoad(StartupOutcome& outcome) {
  g_brand_no = registry_.ReadInt32(kRegBrandNo).value_or(0);
  const std::optional<std::int32_t> changed = registry_.ReadInt32(kRegPppPasswordChanged);
  // A value of 0 or -1 leads to the prompt; 1 does not, and neither does a value that could not be
  // read. Brand 1 is never prompted. Cancelling leaves the registry value as it was, so the next
  // start asks again.
  if (g_brand_no != 1 && changed.has_value() && *changed != kCredentialsStored) {
    outcome.prompted = true;
    if (const std::optional<PppCredentials> credentials = ui_.AskCredentials(settings_)) {
      SendCredentials(*credentials);
      outcome.credentials_sent = true;
    }
  }
  // Set before the call because the window may end with an exception, and the outcome should still
  // say that it was started.
  outcome.main_window_ran = true;
  ui_.RunMainWindow();
}
