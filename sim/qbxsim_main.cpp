// qbxsim: one or more simulated QBX-460E modems answering MVCP on UDP.
// Run it only inside a private network namespace (scripts/netns-run, or
// namespace `modem` of scripts/lab): the utility's requests are broadcasts,
// and this answers them.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QNetworkInterface>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "mvcp/codec.h"
#include "platform/network_namespace.h"
#include "platform/small_file.h"
#include "sim/sim_segment.h"

namespace {

constexpr std::uint32_t kDefaultLineDropS = 5;

// One number option into its field: unchanged when the option is not given,
// false (with a message) when it is not a whole number from min to max.
template <class Number>
bool ReadNumber(const QCommandLineParser& parser, const char* name, Number min, Number max,
                Number* out) {
  if (!parser.isSet(name)) return true;
  bool ok = false;
  const qulonglong value = parser.value(name).toULongLong(&ok);
  if (!ok || value < static_cast<qulonglong>(min) || value > static_cast<qulonglong>(max)) {
    std::fprintf(stderr, "qbxsim: --%s must be a number from %llu to %llu\n", name,
                 static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
    return false;
  }
  *out = static_cast<Number>(value);
  return true;
}

// A chance from 0 to 1.
bool ReadChance(const QCommandLineParser& parser, const char* name, double* out) {
  if (!parser.isSet(name)) return true;
  bool ok = false;
  const double value = parser.value(name).toDouble(&ok);
  if (!ok || !(value >= 0.0 && value <= 1.0)) {
    std::fprintf(stderr, "qbxsim: --%s must be a number from 0 to 1\n", name);
    return false;
  }
  *out = value;
  return true;
}

// Every option into the segment's settings; nothing when one is unusable
// (its message is on stderr).
std::optional<qbxsim::SimSegmentOptions> ParseOptions(const QCommandLineParser& parser) {
  qbxsim::SimSegmentOptions options;
  int status = 0;
  bool ok = ReadNumber<std::uint16_t>(parser, "port", 0, 65535, &options.port);
  ok = ReadNumber(parser, "modems", 1, 65535, &options.modems) && ok;
  ok = ReadNumber(parser, "other-models", 0, 65535, &options.other_models) && ok;
  ok = ReadNumber<std::uint64_t>(parser, "seed", 0, ~0ull, &options.seed) && ok;
  ok = ReadNumber<std::uint32_t>(parser, "delay-ms", 0, 600000, &options.delay_ms) && ok;
  ok = ReadNumber<std::uint32_t>(parser, "connect-ms", 0, 3600000, &options.connect_ms) && ok;
  ok = ReadNumber<std::uint32_t>(parser, "reboot-ms", 0, 3600000, &options.reboot_ms) && ok;
  if (parser.isSet("status")) {
    ok = ReadNumber(parser, "status", 0, 15, &status) && ok;
    options.status = status;
  }
  ok = ReadChance(parser, "drop", &options.drop) && ok;
  if (!ok) return std::nullopt;

  if (parser.isSet("password-file")) {
    // A secret of one line: a FIFO or a device named here must not block.
    std::string error;
    const std::optional<SmallFile> file =
        ReadSmallFile(parser.value("password-file").toStdString(), 4096, &error);
    if (!file) {
      std::fprintf(stderr, "qbxsim: cannot read the password file %s\n", error.c_str());
      return std::nullopt;
    }
    std::string line = file->bytes.substr(0, file->bytes.find('\n'));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    options.password = line;
  } else if (parser.isSet("password")) {
    options.password = parser.value("password").toLatin1().toStdString();
  }
  options.reply_mac_mismatch = parser.isSet("reply-mac-mismatch");
  options.refuse_channel_sets = parser.isSet("refuse-channel-sets");
  options.truncate = parser.isSet("truncate");
  options.pppoa = parser.isSet("pppoa");
  options.usb_attached = parser.isSet("usb");
  options.state_file = parser.value("state").toStdString();
  options.log = !parser.isSet("quiet");
  options.line_file = parser.value("line-file").toStdString();
  return options;
}

// SIGUSR1 drops the line; the handler only wakes the event loop through
// this pipe, which does the rest.
int line_drop_pipe[2] = {-1, -1};

void OnLineDropSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(line_drop_pipe[1], &byte, 1);
  errno = saved;
}

// Names of the interfaces that are up and are not loopback: where there is
// one, the utility's broadcasts (and these answers) would reach a real network.
QStringList RealInterfaces() {
  QStringList names;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    const auto flags = interface.flags();
    if (flags.testFlag(QNetworkInterface::IsUp) && !flags.testFlag(QNetworkInterface::IsLoopBack)) {
      names << interface.name();
    }
  }
  return names;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("qbxsim");

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Simulated QBX-460E ADSL modems answering MVCP on UDP.\n"
      "Run only inside a private network namespace: scripts/netns-run in the\n"
      "source tree, or the unshare line of qbxsim(1).");
  parser.addHelpOption();
  const qbxsim::SimSegmentOptions defaults;
  const auto with_default = [](const char* text, const auto& value) {
    return QString("%1 (default %2).").arg(QString::fromLatin1(text)).arg(value);
  };
  parser.addOptions({
      {"port", with_default("UDP port to listen on and answer from", defaults.port), "port"},
      {"password",
       with_default("Device password that request digests are checked against",
                    QString::fromStdString(defaults.password)),
       "text"},
      {"password-file", "Read the device password from the first line of this file.", "file"},
      {"modems",
       with_default("Number of QBX-460E modems, with distinct MAC addresses", defaults.modems),
       "n"},
      {"other-models",
       with_default("Devices of another model that answer discovery first", defaults.other_models),
       "k"},
      {"seed",
       with_default("Seed of the line profiles and of the drop fault",
                    static_cast<qulonglong>(defaults.seed)),
       "n"},
      {"drop", "Chance (0 to 1) that a modem never hears a request.", "p"},
      {"delay-ms", "Delay every answer by this many milliseconds.", "ms"},
      {"reply-mac-mismatch", "Answer with a MAC address other than the modem's."},
      {"status", "Answer every request with this status (0 to 15) and do nothing.", "s"},
      {"truncate", "Cut the last byte off every answer's variable section."},
      {"refuse-channel-sets", "Refuse (status 2) every set that writes an ATM channel."},
      {"connect-ms", with_default("Time from boot until the ADSL line is up", defaults.connect_ms),
       "ms"},
      {"reboot-ms", with_default("Silence after a reboot request", defaults.reboot_ms), "ms"},
      {"pppoa", "The ISP account is PPPoA."},
      {"usb", "A host is on the USB port."},
      {"state", "File that keeps the stored configuration across restarts.", "file"},
      {"quiet", "No line per request on stderr."},
      {"line-file",
       "Keep this file telling modem 1's line: \"line=up|down down_bps=N up_bps=N mac=M\", "
       "replaced whole at every change (boot, training, reboot, drop).",
       "file"},
      {"line-drop-s",
       with_default("How long SIGUSR1 drops modem 1's line, in seconds", kDefaultLineDropS), "s"},
  });
  parser.process(app);

  const std::optional<qbxsim::SimSegmentOptions> parsed = ParseOptions(parser);
  if (!parsed) return 2;
  const qbxsim::SimSegmentOptions& options = *parsed;
  std::uint32_t line_drop_s = kDefaultLineDropS;
  if (!ReadNumber<std::uint32_t>(parser, "line-drop-s", 1, 3600, &line_drop_s)) return 2;

  // What matters is that the machine's own network never hears the answers:
  // a private namespace may have interfaces of its own (the lab's TAP), the
  // machine's namespace never qualifies. Where that cannot be told, only a
  // namespace of loopback alone is safe.
  const std::optional<bool> initial = InMachineNetworkNamespace();
  const QStringList real = RealInterfaces();
  if (initial.value_or(!real.isEmpty())) {
    std::fprintf(
        stderr,
        "qbxsim: this network namespace has interfaces other than loopback (%s); "
        "run qbxsim inside a private network namespace (scripts/netns-run in the source tree, "
        "or the unshare line of qbxsim(1))\n",
        qPrintable(real.isEmpty() ? QStringLiteral("it is the machine's own") : real.join(", ")));
    return 2;
  }

  qbxsim::SimSegment segment(options);
  std::string error;
  if (!segment.Start(&error)) {
    std::fprintf(stderr, "qbxsim: %s\n", error.c_str());
    return 1;
  }

  if (::pipe2(line_drop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("qbxsim: pipe");
    return 1;
  }
  QSocketNotifier line_drop(line_drop_pipe[0], QSocketNotifier::Read);
  QObject::connect(&line_drop, &QSocketNotifier::activated, [&] {
    char bytes[16];
    while (::read(line_drop_pipe[0], bytes, sizeof bytes) > 0) {}
    std::fprintf(stderr, "qbxsim: SIGUSR1: modem 1's line drops for %u s\n",
                 static_cast<unsigned>(line_drop_s));
    segment.DropLine(segment.ModemIndex(0), line_drop_s * 1000u);
  });
  struct sigaction action {};
  action.sa_handler = OnLineDropSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);

  std::fprintf(stderr,
               "qbxsim: %d QBX-460E modem(s) from MAC %s and %d other device(s) on UDP port %u\n",
               options.modems, segment.MacText(segment.ModemIndex(0)).c_str(), options.other_models,
               static_cast<unsigned>(segment.Port()));
  return QCoreApplication::exec();
}
