// qbxsim: one or more simulated QBX-460E modems answering MVCP on UDP.
// Run it only inside scripts/netns-run: the utility's requests are
// broadcasts, and this answers them.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QNetworkInterface>

#include <cstdio>
#include <string>

#include "mvcp/codec.h"
#include "sim/sim_segment.h"

namespace {

bool ReadNumber(const QCommandLineParser& parser, const QString& name, qulonglong min,
                qulonglong max, qulonglong& out) {
  if (!parser.isSet(name)) return true;
  bool ok = false;
  const qulonglong value = parser.value(name).toULongLong(&ok);
  if (!ok || value < min || value > max) {
    std::fprintf(stderr, "qbxsim: --%s must be a number from %llu to %llu\n", qPrintable(name), min,
                 max);
    return false;
  }
  out = value;
  return true;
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
      "Run only inside scripts/netns-run.");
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
  });
  parser.process(app);

  qbxsim::SimSegmentOptions options = defaults;
  qulonglong number = 0;
  bool ok = true;
  number = options.port;
  ok = ok && ReadNumber(parser, "port", 0, 65535, number);
  options.port = static_cast<std::uint16_t>(number);
  number = static_cast<qulonglong>(options.modems);
  ok = ok && ReadNumber(parser, "modems", 1, 65535, number);
  options.modems = static_cast<int>(number);
  number = static_cast<qulonglong>(options.other_models);
  ok = ok && ReadNumber(parser, "other-models", 0, 65535, number);
  options.other_models = static_cast<int>(number);
  number = options.seed;
  ok = ok && ReadNumber(parser, "seed", 0, ~0ull, number);
  options.seed = number;
  number = options.delay_ms;
  ok = ok && ReadNumber(parser, "delay-ms", 0, 600000, number);
  options.delay_ms = static_cast<std::uint32_t>(number);
  number = options.connect_ms;
  ok = ok && ReadNumber(parser, "connect-ms", 0, 3600000, number);
  options.connect_ms = static_cast<std::uint32_t>(number);
  number = options.reboot_ms;
  ok = ok && ReadNumber(parser, "reboot-ms", 0, 3600000, number);
  options.reboot_ms = static_cast<std::uint32_t>(number);
  if (parser.isSet("status")) {
    number = 0;
    ok = ok && ReadNumber(parser, "status", 0, 15, number);
    options.status = static_cast<int>(number);
  }
  if (parser.isSet("drop")) {
    bool parsed = false;
    options.drop = parser.value("drop").toDouble(&parsed);
    if (!parsed || options.drop < 0.0 || options.drop > 1.0) {
      std::fprintf(stderr, "qbxsim: --drop must be a number from 0 to 1\n");
      ok = false;
    }
  }
  if (!ok) return 2;

  if (parser.isSet("password-file")) {
    QFile file(parser.value("password-file"));
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "qbxsim: cannot read the password file\n");
      return 2;
    }
    QByteArray line = file.readLine();
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    options.password = line.toStdString();
  } else if (parser.isSet("password")) {
    options.password = parser.value("password").toLatin1().toStdString();
  }
  options.reply_mac_mismatch = parser.isSet("reply-mac-mismatch");
  options.truncate = parser.isSet("truncate");
  options.refuse_channel_sets = parser.isSet("refuse-channel-sets");
  options.pppoa = parser.isSet("pppoa");
  options.usb_attached = parser.isSet("usb");
  options.state_file = parser.value("state").toStdString();
  options.log = !parser.isSet("quiet");

  const QStringList real = RealInterfaces();
  if (!real.isEmpty()) {
    std::fprintf(stderr,
                 "qbxsim: this network namespace has interfaces other than loopback (%s); "
                 "run qbxsim under scripts/netns-run\n",
                 qPrintable(real.join(", ")));
    return 2;
  }

  qbxsim::SimSegment segment(options);
  std::string error;
  if (!segment.Start(&error)) {
    std::fprintf(stderr, "qbxsim: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "qbxsim: %d QBX-460E modem(s) from MAC %s and %d other device(s) on UDP port %u\n",
               options.modems, segment.MacText(segment.ModemIndex(0)).c_str(), options.other_models,
               static_cast<unsigned>(segment.Port()));
  return QCoreApplication::exec();
}
