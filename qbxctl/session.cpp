/*
 * Runs one command's traffic over a single client: a discovery finds the modem, its identity is
 * kept in `device_`, and later gets and sets are addressed to that MAC. Get and Set go through
 * Device(), which discovers on first use, so callers need no set-up call. ReadStatus wraps
 * ReadOnline and turns both a failed search and a failed request into an offline reading with a
 * reason and an exit code. The reason and code of a failed search are shared state: TryDevice
 * writes them, Device() and ReadStatus read them.
 */
#include "qbxctl/session.h"

#include <QDateTime>
#include <QEventLoop>
#include <QHostAddress>

#include <cctype>

#include "app/catalogue/catalogue.h"
#include "history/offline_reason.h"
#include "mvcp/client.h"
#include "mvcp/device.h"
#include "mvcp/request.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "qbxctl/exit_code.h"

namespace {

constexpr const char* kBroadcastMac = "FFFFFFFFFFFF";

// Reads the answer by position, so it relies on the order of catalogue::DiscoveryList(): module
// name, MAC, IP address, netmask. A shorter answer leaves the later fields empty.
DeviceInfo DeviceFromAnswer(const QxMVCPVarList& values) {
  DeviceInfo device;
  const QxMVCPVariable& group = values.Item(0);
  if (!group.IsGroup()) return device;
  const QxMVCPResponseVarList& members = *group.response_list;
  if (members.Count() > 0) device.module_name = members.Member(0).value;
  if (members.Count() > 1) device.mac = members.Member(1).value;
  if (members.Count() > 2) device.ip_address = members.Member(2).value;
  if (members.Count() > 3) device.netmask = members.Member(3).value;
  return device;
}

}  // namespace

// Separators are dropped wherever they stand, so the count of hex digits decides: "02:51:42"
// leaves six and gives nothing.
std::optional<std::string> NormaliseMac(std::string_view text) {
  std::string hex;
  for (const char c : text) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 12) return std::nullopt;
  return hex;
}

Session::Session(SessionOptions options)
    : options_(std::move(options)), owner_(std::make_unique<QObject>()) {
  try {
    client_ = new QxMVCPClient(owner_.get());
  } catch (const Exception& error) {
    throw CommandError(ExitCodeForMvcpError(error.HelpContext()), error.Message());
  }
  client_->SetDestination(QHostAddress(QString::fromStdString(options_.destination)));
  // With a given MAC the device counts as found: TryDevice returns it without a discovery, and its
  // name and addresses stay empty.
  if (options_.mac) device_ = DeviceInfo{*options_.mac, {}, {}, {}};
}

Session::~Session() {
  // Requests are gone by now, and with them their pending records, so the
  // client has nothing to wait for.
  owner_.reset();
}

// Rounds up to units of 10 ms, and to at least one: 101 ms gives 11, 0 gives 1.
int Session::Timeout10ms(int ms) const {
  return std::max(1, (ms + 9) / 10);
}

// Blocks in a local event loop until the window's time-out or an early match quits it. The
// callback runs inside loop.exec(), while the locals it captures by reference are still alive.
DiscoveryOutcome Session::Discover(int wait_ms, const char* stop_at_model) {
  DiscoveryOutcome outcome;
  QEventLoop loop;
  QObject context;
  {
    QxMVCPRequest discovery(QxMVCPDevice{kBroadcastMac, options_.password});
    discovery.Variables().Assign(QxMVCPVarList(catalogue::DiscoveryList()));
    discovery.SetTimeout(Timeout10ms(wait_ms));
    discovery.DiscoverAsync(QxMVCPCompletion(
        &context, [&](QObject*, const QxMVCPError& result, const QxMVCPVarList& values) {
          if (result.code == MVCP_ERR_TIMEOUT) {
            loop.quit();
            return;
          }
          // A refusal does not end the window, since another device may still answer.
          if (result.code != MVCP_OK) {
            ++outcome.refused;
            outcome.last_error_code = result.code;
            outcome.last_error_message = result.message;
            return;
          }
          outcome.devices.push_back(DeviceFromAnswer(values));
          if (stop_at_model != nullptr && outcome.devices.back().module_name == stop_at_model) {
            loop.quit();
          }
        }));
    loop.exec();
    // Leaving the scope withdraws a discovery that was stopped early, so the
    // client is not left waiting for the rest of its window.
  }
  return outcome;
}

std::optional<DeviceInfo> Session::TryDevice(std::string* why) {
  if (device_) return device_;
  const DiscoveryOutcome outcome = Discover(options_.wait_ms, catalogue::kModelName);
  // Other models may have answered before the modem, so the whole list is searched.
  for (const DeviceInfo& device : outcome.devices) {
    if (device.module_name == catalogue::kModelName) {
      device_ = device;
      return device_;
    }
  }
  // A device that refused the discovery is there but will not talk to us:
  // the modem's error (a wrong device password), not a missing modem.
  not_found_code_ = outcome.refused > 0 ? ExitCode::kModemError : ExitCode::kNoDevice;
  not_found_reason_ = outcome.refused > 0       ? kReasonWrongPassword
                      : outcome.devices.empty() ? kReasonNoDevice
                                                : kReasonOtherDevice;
  if (why != nullptr) {
    *why = "no " + std::string(catalogue::kModelName) + " answered within " +
           std::to_string(options_.wait_ms) + " ms";
    if (outcome.refused > 0) {
      *why += "; " + std::to_string(outcome.refused) +
              " device(s) refused the discovery: " + outcome.last_error_message;
    }
  }
  return std::nullopt;
}

const DeviceInfo& Session::Device() {
  std::string why;
  if (!TryDevice(&why)) throw CommandError(not_found_code_, why);
  return *device_;
}

// `list` is both question and answer: it is overwritten only when the request did not throw.
void Session::Get(QxMVCPVarList& list) {
  QxMVCPRequest request(QxMVCPDevice{Device().mac, options_.password});
  request.Variables().Assign(list);
  request.SetTimeout(Timeout10ms(options_.timeout_ms));
  request.Get();
  list.Assign(request.Variables());
}

void Session::Set(const QxMVCPVarList& list) {
  QxMVCPRequest request(QxMVCPDevice{Device().mac, options_.password});
  request.Variables().Assign(list);
  request.SetTimeout(Timeout10ms(options_.timeout_ms));
  request.Set();
}

Reading Session::ReadOnline() {
  Reading reading;
  reading.time_ms = QDateTime::currentMSecsSinceEpoch();
  reading.device = Device();
  QxMVCPVarList values(StatusList());
  Get(values);
  FillReading(values, reading);
  reading.online = true;
  return reading;
}

Reading Session::ReadStatus(ExitCode* failure) {
  // Taken before the attempt, so an offline reading carries the time it was begun, not the end of
  // the time-out.
  const std::int64_t started_ms = QDateTime::currentMSecsSinceEpoch();
  const auto offline = [&](std::string why, ExitCode code) {
    Reading reading;
    reading.time_ms = started_ms;
    if (device_) reading.device = *device_;
    reading.error = std::move(why);
    if (failure != nullptr) *failure = code;
    return reading;
  };
  // Answers dropped by the client while this reading waited came from
  // another device than the one asked.
  const std::uint64_t dropped_before = client_ != nullptr ? client_->DroppedAnswers() : 0;
  try {
    return ReadOnline();
  } catch (const CommandError& error) {
    return offline(not_found_reason_, error.Code());
  } catch (const Exception& error) {
    const bool other = client_ != nullptr && client_->DroppedAnswers() > dropped_before;
    return offline(OfflineReason(error.HelpContext(), other),
                   ExitCodeForMvcpError(error.HelpContext()));
  }
}
