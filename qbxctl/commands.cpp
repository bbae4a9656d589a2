/*
 * Holds the table of qbxctl commands and runs the one that the command line names. RunQbxctl finds
 * the entry, parses the remaining words against its spec and calls its function with a Context;
 * errors thrown on the way become a message on the error stream and an exit code. The Context
 * builds the modem session when a command first asks for it, from the settings overlaid with the
 * options. PrepareQbxctl sets up the catalogue and message texts that the commands draw on, so it
 * belongs before RunQbxctl, as does InstallPlotCommand in a program that can draw.
 */
#include "qbxctl/commands.h"

#include <arpa/inet.h>
#include <QCoreApplication>

#include <map>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "history/history_error.h"
#include "history/history_store.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "platform/settings.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/secret_file.h"
#include "qbxctl/session.h"
#include "qbxctl/text.h"

namespace {

// Stays null until InstallPlotCommand is called, which is how a program without plotting support
// is recognised.
CommandFunction g_plot_command = nullptr;

// The table holds this function rather than the plot function itself. The pointer is read at each
// run, so it does not matter whether the table was built before or after the plot command was
// installed.
int InstalledPlotCommand(Context& context) {
  if (g_plot_command == nullptr) {
    ThrowUsage("history plot: plots are drawn by qbxctl-plot, which is not installed here");
  }
  return g_plot_command(context);
}

struct CommandEntry {
  // Drives both the parsing and the help, so an option that the function reads has to be declared
  // here or come from one of the groups.
  CommandSpec spec;
  int (*run)(Context&);
};

// Built on the first call and not changed afterwards, so the pointers that FindCommand returns and
// the reference that Arguments keeps stay valid while the program runs. The order of the entries
// is their order in the general help. An entry gives name, usage, summary, groups, formats and own
// options, then the function; its example is kept apart, in CommandExample.
const std::vector<CommandEntry>& Commands() {
  static const std::vector<CommandEntry> commands = {
      {{"discover",
        "discover [OPTIONS]",
        "Lists every device that answers a discovery (model, MAC, IP address, netmask), "
        "QBX-460E or not.",
        kDiscoveryOnly | kFormatOptions,
        {"text", "json"},
        {}},
       &DiscoverCommand},
      {{"status",
        "status [OPTIONS]",
        "One reading of everything the diagnostic dialog shows: lights, line state, mode, data "
        "path, rates, attenuation, SNR margins, output power, FEC/CRC/HEC, ATM, AAL5, "
        "Ethernet and USB counters, versions.",
        kDeviceOptions | kFormatOptions,
        {"text", "json"},
        {}},
       &StatusCommand},
      {{"get",
        "get NAME... [OPTIONS]",
        "Reads variables by their catalogue names (quote names with blanks; channel "
        "variables are \"Channel N VPI\" and the like). --list names every variable.",
        kDeviceOptions | kFormatOptions,
        {"text", "json"},
        {{{"list"}, "List every variable with its type and what it accepts.", {}},
         {{"value"}, "Print only the values, one a line (for a shell variable).", {}}}},
       &GetCommand},
      {{"set",
        "set NAME=VALUE... [--store] [OPTIONS]",
        "Writes variables by their catalogue names. Every value is checked first; nothing is "
        "sent when one is refused. The PPP password is set with `qbxctl credentials`.",
        kDeviceOptions,
        {},
        {{{"store"}, "Then make the modem keep its settings over a reboot (Action 3).", {}}}},
       &SetCommand},
      {{"credentials",
        "credentials --user U [--password-file F] [--store] [OPTIONS]",
        "Sets the PPP user name and password. The password comes from --password-file or "
        "standard input (typed without echo at a terminal), never from the command line.",
        kDeviceOptions,
        {},
        {{{"user"}, "The PPP user name.", "U"},
         {{"password-file"},
          "File whose first line is the PPP password (readable by its owner only).",
          "F"},
         {{"store"}, "Then make the modem keep its settings over a reboot (Action 3).", {}}}},
       &CredentialsCommand},
      {{"channels",
        "channels [add|update N --vpi V --vci C --encap LLC|\"VC Mux\" | delete N] [--store] "
        "[OPTIONS]",
        "Lists the ATM channels (1 to 8), or adds, updates or deletes one by the diagnostic "
        "dialog's rules: at most 8 channels, no channel twice, VPI 0-255, VCI 0-65535; a "
        "deleted channel is written as VPI 0, VCI 0.",
        kDeviceOptions | kFormatOptions,
        {"text", "json"},
        {{{"vpi"}, "The channel's VPI (0-255).", "V"},
         {{"vci"}, "The channel's VCI (0-65535).", "C"},
         {{"encap"}, "The channel's encapsulation: LLC or \"VC Mux\".", "E"},
         {{"store"}, "Then make the modem keep its settings over a reboot (Action 3).", {}}}},
       &ChannelsCommand},
      {{"test",
        "test [OPTIONS]",
        "Runs the line tests as the diagnostic dialog does: ADSL sync, ATM OAM ping, then "
        "authentication (or, for PPPoA, ISP connectivity). Exit code 0 only when every test "
        "passes, 1 when one does not.",
        kDeviceOptions | kFormatOptions,
        {"text", "json"},
        {}},
       &TestCommand},
      {{"reboot",
        "reboot [--wait [--until-synced] [--timeout S]] [OPTIONS]",
        "Reboots the modem (Action 1). With --wait, waits until it answers again; with "
        "--until-synced too, until its ADSL line is up again.",
        kDeviceOptions,
        {},
        {{{"wait"}, "Wait until the modem answers again.", {}},
         {{"until-synced"}, "With --wait: wait until the ADSL line is Connected again.", {}},
         {{"timeout"}, "How long --wait waits, in seconds (default 120).", "S"}}},
       &RebootCommand},
      {{"watch",
        "watch [--interval S] [--record] [--count N] [OPTIONS]",
        "A status reading every S seconds until interrupted. A modem that stops answering "
        "gives offline readings; the watch goes on and picks it up again when it returns. "
        "With --record every reading is kept in the history.",
        kDeviceOptions | kFormatOptions | kDatabaseOption,
        {"text", "json", "csv"},
        {{{"interval"}, "Seconds between readings (default 3).", "S"},
         {{"record"}, "Keep every reading in the history database.", {}},
         {{"count"}, "Stop after N readings.", "N"}}},
       &WatchCommand},
      {{"history",
        "history [--since T] [--until T] [OPTIONS]",
        "Prints the recorded readings. T: an ISO 8601 time (2024-05-01T12:00:00Z), a date, "
        "a span before now (90s, 15m, 2h, 7d, 1w) or now.",
        kFormatOptions | kDatabaseOption,
        {"text", "json", "csv"},
        {{{"since"}, "The first time to print.", "T"},
         {{"until"}, "The time to stop before.", "T"},
         {{"mac"},
          "Only this modem's readings (twelve hex digits); without it, one series per modem.",
          "HEX12"},
         {{"list-modems"}, "List the modems the history holds, with their spans.", {}}}},
       &HistoryCommand},
      {{"history prune",
        "history prune --older-than SPAN [OPTIONS]",
        "Removes the readings older than SPAN (90d, 12w, ...), oldest first, in small steps "
        "that never keep a recording watch waiting.",
        kDatabaseOption,
        {},
        {{{"older-than"}, "How old a reading must be to go (90d, 2w, 36h).", "SPAN"}}},
       &HistoryPruneCommand},
      {{"history plot",
        "history plot --out FILE.png|FILE.svg [--since T] [--until T] [OPTIONS]",
        "Draws the line over time from the history: rates, SNR margins, attenuation, output "
        "power and errors per minute, with offline periods shaded as gaps.",
        kDatabaseOption,
        {},
        {{{"out"}, "The picture to write: a .png or .svg file.", "FILE"},
         {{"since"}, "The first time to draw.", "T"},
         {{"until"}, "The time to stop before.", "T"},
         {{"mac"},
          "Only this modem (twelve hex digits); without it, one picture per modem "
          "(FILE-MAC.png when the history holds several).",
          "HEX12"}}},
       &InstalledPlotCommand},
      {{"metrics",
        "metrics [--textfile DIR --mac HEX12] [OPTIONS]",
        "One reading in the Prometheus text exposition format. An offline modem gives qbx_up 0, "
        "qbx_scrape_error with the reason, and the exit code of the failure. With --textfile "
        "the reading replaces DIR/qbx-<mac>.prom whole, for node_exporter's textfile "
        "collector, whether the modem answered or not.",
        kDeviceOptions,
        {},
        {{{"textfile"},
          "Write DIR/qbx-<mac>.prom atomically instead of printing (needs --mac).",
          "DIR"}}},
       &MetricsCommand},
      {{"exporter",
        "exporter --listen ADDR:PORT [--mac HEX12[,HEX12...]]... [OPTIONS]",
        "Serves the modems' figures to Prometheus over HTTP until SIGTERM: GET /metrics reads "
        "every modem then and there (at most --concurrency at a time, answered within "
        "--scrape-timeout-ms whatever the modems do); GET / lists the modems. Without --mac, "
        "every QBX-460E a discovery finds, at start and every minute.",
        kDeviceOptions | kManyModems,
        {},
        {{{"listen"}, "Where to serve: 127.0.0.1:9460, [::1]:9460, 0.0.0.0:9460.", "ADDR:PORT"},
         {{"scrape-timeout-ms"},
          "The longest a scrape takes (100-9000, default 5000; Prometheus waits 10 s).",
          "N"},
         {{"concurrency"}, "Modems read at once (default 8).", "N"},
         {{"max-connections"},
          "HTTP connections held at once; more are closed (default 32).",
          "N"}}},
       &ExporterCommand},
  };
  return commands;
}

std::string GeneralHelp() {
  std::string text =
      "Usage: qbxctl COMMAND [ARGUMENTS] [OPTIONS]\n\n"
      "The QBX-460E ADSL modem from a shell.\n\nCommands:\n";
  std::vector<std::vector<std::string>> rows;
  for (const CommandEntry& entry : Commands()) {
    // The summary's first sentence.
    const std::string& summary = entry.spec.summary;
    // The sentence ends at a full stop followed by a blank, and end + 1 keeps the stop. For "get"
    // the text is cut after "and the like)."; a summary of one sentence has no such blank and is
    // used whole. An abbreviation followed by a blank in a first sentence would cut it short.
    const std::size_t end = summary.find(". ");
    rows.push_back(
        {"  " + entry.spec.name, end == std::string::npos ? summary : summary.substr(0, end + 1)});
  }
  text += AlignedTable(rows);
  text +=
      "\nExit codes: 0 success; 1 the modem answered with an error (test: a test did not "
      "pass); 2 usage or an invalid value (nothing was sent); 3 no device; 4 time-out.\n"
      "`qbxctl help COMMAND` (or `qbxctl COMMAND --help`) describes a command, its options "
      "and an example; `qbxctl --version` names this version.\n";
  return text;
}

// What a person is told of the MVCP library's errors: what happened in
// plain words rather than the library's message texts.
std::string PlainMessage(const Exception& error, long long timeout_ms) {
  // The help context carries the MVCP error code. A time-out and a refused password get fixed
  // texts; the other cases append the library's own message after converting it to UTF-8. The
  // timeout quoted is the one RunQbxctl read from the options.
  switch (error.HelpContext()) {
    case MVCP_ERR_TIMEOUT:
      return "the modem did not answer within " + std::to_string(timeout_ms) + " ms";
    case MVCP_ERR_PASSWORD:
      return "the modem refused the device password (see --device-password-file)";
    case MVCP_ERR_SOCKET_NOT_READY:
    case MVCP_ERR_SOCKET_IO:
      return "the network cannot be used: " + Utf8(error.Message());
    default:
      return "the modem answered with an error: " + Utf8(error.Message());
  }
}

// Finds the entry for the leading words and sets *used to how many of them form the name, so that
// the caller can drop them before parsing. "history plot --out a.png" uses two words, "history
// --since 2h" one. The second word counts only directly after "history"; with an option in
// between, the plain history command is found. For an empty list the result is null and *used is
// left untouched.
const CommandEntry* FindCommand(const QStringList& arguments, int* used) {
  if (arguments.isEmpty()) return nullptr;
  std::string name = arguments[0].toStdString();
  *used = 1;
  if (name == "history" && arguments.size() > 1 &&
      (arguments[1] == QLatin1String("plot") || arguments[1] == QLatin1String("prune"))) {
    name = "history " + arguments[1].toStdString();
    *used = 2;
  }
  for (const CommandEntry& entry : Commands()) {
    if (entry.spec.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

// The keys must match the names in the command table. A name without an entry here, such as
// "history prune", gives an empty string, and HelpText then leaves out the example section.
std::string CommandExample(const std::string& command) {
  static const std::map<std::string, std::string> examples = {
      {"discover", "qbxctl discover --wait-ms 1000 -j"},
      {"status", "qbxctl status --mac 02:51:42:46:00:01"},
      {"get", "snr=$(qbxctl get --value \"Down SNR Margin\")"},
      {"set", "qbxctl set \"Channel 1 VCI=38\" --store"},
      {"credentials",
       "qbxctl credentials --user alice@isp --password-file ~/.ppp-password --store"},
      {"channels", "qbxctl channels add 2 --vpi 8 --vci 35 --encap LLC --store"},
      {"test", "qbxctl test -j"},
      {"reboot", "qbxctl reboot --wait --until-synced --timeout 180 && qbxctl test"},
      {"watch", "qbxctl watch --interval 60 --record"},
      {"history", "qbxctl history --since 2h --format csv > line.csv"},
      {"history plot", "qbxctl history plot --since 1d --out line.svg"},
      {"metrics", "qbxctl metrics --mac 025142460001 --textfile /var/lib/prometheus/node-exporter"},
      {"exporter", "qbxctl exporter --listen 127.0.0.1:9460 --mac 025142460001,025142460002"},
  };
  const auto it = examples.find(command);
  return it == examples.end() ? std::string() : it->second;
}

// applicationDirPath needs an existing QCoreApplication, so one has to be created before this is
// called. The message files are looked for beside the executable, not in the current directory.
void PrepareQbxctl() {
  catalogue::Build();
  const std::string dir = QCoreApplication::applicationDirPath().toStdString();
  LoadMessageFile(MessageTable::kCommon, dir + "/common.err");
  LoadMessageFile(MessageTable::kMvcp, dir + "/mvcp.err");
  LoadMessageFile(MessageTable::kRequestTemplates, dir + "/mvcp.msg");
}

void InstallPlotCommand(CommandFunction plot) {
  g_plot_command = plot;
}

// Uses the same lookup as RunQbxctl, so both agree on what is a plot command. "help history plot"
// gives false because its first word is "help", whereas "history plot --help" gives true.
bool WantsPlot(const QStringList& arguments) {
  int used = 0;
  const CommandEntry* entry = FindCommand(arguments, &used);
  return entry != nullptr && entry->spec.name == "history plot";
}

int RunQbxctl(const QStringList& arguments, Io& io) {
  // Declared outside the try block so that the last handler can quote it. It stays 1000 for
  // commands without the device options, and when an error comes before the option is read.
  long long timeout_ms = 1000;
  try {
    if (arguments.isEmpty()) {
      // A call without arguments is a usage error, so the help goes to the error stream with exit
      // code 2. When help is asked for, the same text goes to the output with code 0.
      io.err << GeneralHelp();
      return static_cast<int>(ExitCode::kUsage);
    }
    const QString first = arguments.front();
    if (first == QLatin1String("--version") || first == QLatin1String("-V")) {
      io.out << "qbxctl " << kQbxctlVersion << "\n";
      return 0;
    }
    // A bare "help" has no second word and falls through to the general help below. mid(1) drops
    // the word "help", so that "help history prune" is looked up just as the command itself would
    // be.
    if (first == QLatin1String("help") && arguments.size() > 1) {
      int used_by_help = 0;
      const CommandEntry* entry = FindCommand(arguments.mid(1), &used_by_help);
      if (entry == nullptr) {
        ThrowUsage("unknown command \"" + arguments[1].toStdString() +
                   "\" (qbxctl --help lists the commands)");
      }
      io.out << Arguments::HelpText(entry->spec);
      return 0;
    }
    if (first == QLatin1String("--help") || first == QLatin1String("-h") ||
        first == QLatin1String("help")) {
      io.out << GeneralHelp();
      return 0;
    }
    int used = 0;
    const CommandEntry* entry = FindCommand(arguments, &used);
    if (entry == nullptr) {
      ThrowUsage("unknown command \"" + first.toStdString() +
                 "\" (qbxctl --help lists the commands)");
    }
    // mid(used) removes the one or two words of the name, so the positional arguments start with
    // what belongs to the command, such as "add" in "channels add 2".
    const Arguments args(entry->spec, arguments.mid(used));
    if (entry->spec.groups & kDeviceOptions) {
      // Read here for the error text and again in Context::session() for the requests, so the
      // bounds and the default of the two must stay equal. This also runs before the help check:
      // an out-of-range --timeout-ms is refused even with --help.
      timeout_ms = args.Integer("timeout-ms", 1, 600000).value_or(1000);
    }
    // Checked before the command's function runs, so asking for help sends nothing to a modem.
    if (args.HelpRequested()) {
      io.out << Arguments::HelpText(entry->spec);
      return 0;
    }
    Context context(entry->spec, args, io);
    const int code = entry->run(context);
    io.out.flush();
    return code;
  } catch (const CommandError& error) {
    // The results already written are flushed before the message, so that the two keep their order
    // when both streams lead to the same terminal. The other handlers do the same.
    io.out.flush();
    io.err << "qbxctl: " << error.what() << "\n";
    return static_cast<int>(error.Code());
  } catch (const HistoryError& error) {
    io.out.flush();
    io.err << "qbxctl: " << error.what() << "\n";
    // An error from the history shares exit code 2 with usage errors.
    return static_cast<int>(ExitCode::kUsage);
  } catch (const Exception& error) {
    io.out.flush();
    io.err << "qbxctl: " << PlainMessage(error, timeout_ms) << "\n";
    // The exit code is derived from the same MVCP code that chose the wording of the message.
    return static_cast<int>(ExitCodeForMvcpError(error.HelpContext()));
  }
}

Context::Context(const CommandSpec& command, const Arguments& arguments, Io& streams)
    : spec(command), args(arguments), io(streams) {}

// Defined here, where session.h is included, because the owning pointer needs the complete Session
// type to destroy it.
Context::~Context() = default;

// Builds the session on the first call and returns the same one afterwards, so the settings are
// loaded and their problems reported once. A command that does not call this needs neither. An
// option on the command line takes precedence over the setting. If a value is refused, session_
// stays empty.
Session& Context::session() {
  if (session_) return *session_;
  std::vector<std::string> problems;
  const Settings settings = Settings::Load(Settings::DefaultPath(), &problems);
  // A destination a person wrote wrongly is not guessed at (inet_aton would
  // take "192.168.1" as 192.168.0.1): the command stops before sending.
  if (settings.destination_refused && !args.Value("destination")) {
    for (const std::string& problem : problems) {
      // The problem is recognised by how its text begins, so this string has to stay in step with
      // the wording that Settings::Load uses. If no problem matches, the command goes on and the
      // texts are given as warnings.
      if (problem.rfind("destination address", 0) == 0) {
        // Drops whatever follows the first semicolon. Without a semicolon, find returns npos and
        // the text is kept whole.
        ThrowUsage("the settings file's " + problem.substr(0, problem.find(';')) +
                   " (four decimal numbers from 0 to 255, like 192.168.1.255)");
      }
    }
  }
  for (const std::string& problem : problems) Warn(problem);

  SessionOptions options;
  options.password = settings.device_password;
  // The option names a file, so the password itself does not appear on the command line. What the
  // file gives replaces the password from the settings.
  if (const auto file = args.Value("device-password-file")) {
    options.password = ReadSecretFile(*file, "device password");
  }
  options.destination = settings.destination_address;
  if (const auto destination = args.Value("destination")) {
    // inet_pton takes only the dotted quad of four decimal numbers, none
    // with a leading zero, where inet_aton and QHostAddress would read
    // "127.1" or octal "010.0.0.1".
    in_addr address{};
    if (::inet_pton(AF_INET, destination->c_str(), &address) != 1) {
      ThrowUsage("--destination \"" + Utf8(*destination) +
                 "\" is not an IPv4 address (four decimal numbers from 0 to 255, like "
                 "192.168.1.255)");
    }
    options.destination = *destination;
  }
  // --mac and --timeout-ms are declared only for the device group, so they are not asked for in a
  // command that just discovers.
  if (spec.groups & kDeviceOptions) {
    // With kManyModems, --mac may hold a list such as "025142460001,025142460002", which is not
    // one address. It is left unset here, and the command reads the list itself.
    const auto mac = (spec.groups & kManyModems) ? std::nullopt : args.Value("mac");
    if (mac) {
      // An empty result means that the text is no MAC address; going on would leave the session
      // without the modem that the user named.
      options.mac = NormaliseMac(*mac);
      if (!options.mac) {
        ThrowUsage("--mac \"" + Utf8(*mac) + "\" is not a MAC address (twelve hex digits)");
      }
    }
    // The upper bound of 600000, ten minutes, fits an int, so the cast loses nothing. The same
    // holds for the discovery wait below.
    options.timeout_ms = static_cast<int>(args.Integer("timeout-ms", 1, 600000).value_or(1000));
  }
  // Stands outside the condition because --wait-ms is declared for the discovery group as well as
  // for the device group.
  options.wait_ms = static_cast<int>(args.Integer("wait-ms", 1, 600000).value_or(3000));
  session_ = std::make_unique<Session>(std::move(options));
  return *session_;
}

// An empty string means that no --mac was given, which the history commands describe as covering
// all modems. A malformed address is refused rather than treated as absent, since that would
// silently widen the selection.
std::string Context::HistoryMac() const {
  const std::optional<std::string> text = args.Value("mac");
  if (!text) return {};
  const std::optional<std::string> mac = NormaliseMac(*text);
  if (!mac) ThrowUsage("--mac \"" + Utf8(*text) + "\" is not a MAC address (twelve hex digits)");
  return *mac;
}

std::string Context::DatabasePath() const {
  // value_or evaluates its argument first, so DefaultPath() is called even when --db is given.
  return args.Value("db").value_or(HistoryStore::DefaultPath());
}

void Context::Note(const std::string& text) const {
  // Notes go to the error stream, so that output sent to a file or a pipe holds results alone.
  if (!args.Quiet()) io.err << text << "\n";
}

void Context::Warn(const std::string& text) const {
  // Unlike a note, a warning is printed even with --quiet.
  io.err << "qbxctl: " << text << "\n";
}

// Expects text that is already UTF-8; values held as Latin-1 have to go through Utf8 first. It
// does not flush: RunQbxctl does that once the command returns or throws one of the errors it
// handles.
void Context::Print(const std::string& utf8) const {
  io.out << utf8;
}
