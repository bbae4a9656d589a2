// The commands that talk to the modem once: discover, status, get, set,
// credentials, test, reboot and metrics.

#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <set>

#include "app/catalogue/catalogue.h"
#include "app/diagnostics/line_test_sequence.h"
#include "mvcp/value_types.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "platform/registry_store.h"
#include "qbxctl/commands.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/metrics.h"
#include "qbxctl/reading_format.h"
#include "qbxctl/secret_file.h"
#include "qbxctl/session.h"
#include "qbxctl/text.h"
#include "qbxctl/textfile.h"
#include "qbxctl/variables.h"

namespace {

// Shown for a PPP password that `get` read: the secret never reaches the
// terminal, only whether there is one.
constexpr const char* kHiddenPassword = "********";

// A JSON value of a variable: option texts and texts as strings, numbers as
// numbers, booleans as true/false.
std::string JsonValue(const QxMVCPVariable& variable, const std::string& text) {
  // Tested before the type, so a variable with an option list is quoted even when its type is
  // numeric or boolean.
  if (variable.option_list != nullptr) return JsonString(text);
  switch (variable.type) {
    case MVCP_BOOL8:
    case MVCP_BOOL16:
    case MVCP_BOOL32:
      // Only the exact words true and false are valid JSON unquoted; other text, an empty one
      // included, is quoted so the object still parses.
      return text == "true" || text == "false" ? text : JsonString(text);
    case MVCP_INT8:
    case MVCP_UINT8:
    case MVCP_INT16:
    case MVCP_UINT16:
    case MVCP_INT32:
    case MVCP_UINT32:
      return JsonNumberOrString(text);
    default:
      return JsonString(text);
  }
}

}  // namespace

// Called after the settings' own Set has returned. A Set that throws skips this step, so a refused
// change is not followed by a store.
void StoreSettings(Context& context) {
  QxMVCPVarList action(catalogue::ActionList());
  action.Item(0).value = std::to_string(catalogue::kActionStore);
  context.session().Set(action);
  context.Note("The modem keeps these settings over a reboot.");
}

// Succeeds as soon as one device answers, with refusals by others only warned about. No devices at
// all is an error, thrown rather than returned.
int DiscoverCommand(Context& context) {
  const int wait_ms = context.session().Options().wait_ms;
  const DiscoveryOutcome outcome = context.session().Discover(wait_ms);
  // Comes before the empty check, so the last refusal's message is shown even when the command
  // then fails.
  if (outcome.refused > 0) {
    context.Warn(std::to_string(outcome.refused) +
                 " device(s) refused the discovery: " + outcome.last_error_message);
  }
  // No devices but two refusals gives kModemError, since something did answer; no devices and no
  // refusals gives kNoDevice.
  if (outcome.devices.empty()) {
    throw CommandError(outcome.refused > 0 ? ExitCode::kModemError : ExitCode::kNoDevice,
                       "no device answered within " + std::to_string(wait_ms) + " ms");
  }
  if (context.args.Format() == OutputFormat::kJson) {
    std::vector<JsonObject> objects;
    for (const DeviceInfo& d : outcome.devices) {
      // The reference holds only until the next emplace_back, which may move the vector's
      // elements, so each object is completed within its own round.
      JsonObject& object = objects.emplace_back();
      AddDeviceJson(object, d);
      object.Add("Netmask", JsonString(d.netmask));
    }
    context.Print(JsonArray(objects) + "\n");
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"Module Name", "Mac Address", "IP Address", "Netmask"}};
  for (const DeviceInfo& d : outcome.devices) {
    rows.push_back({d.module_name, d.mac, d.ip_address, d.netmask});
  }
  context.Print(AlignedTable(rows));
  return 0;
}

// Returns 0 for whatever reading it gets, so a failure can reach the exit code only as an
// exception from ReadOnline.
int StatusCommand(Context& context) {
  const Reading reading = context.session().ReadOnline();
  if (context.args.Format() == OutputFormat::kJson) {
    context.Print(ReadingJson(reading, false).Text() + "\n");
  } else {
    context.Print(StatusText(reading));
  }
  return 0;
}

// With --list it answers from the vocabulary without using the session. Otherwise all names are
// checked before the first request, so one bad name means nothing is read.
int GetCommand(Context& context) {
  if (context.args.Flag("list")) {
    std::vector<std::vector<std::string>> rows = {{"Name", "Type", "Access", "Accepts"}};
    for (const NamedVariable& v : Vocabulary()) {
      const std::uint32_t access = v.descriptor.access;
      rows.push_back(
          {v.name, ValueTypeName(v.descriptor.type),
           IsWritable(access) ? (IsReadable(access) ? "read/write" : "write-only") : "read-only",
           IsWritable(access) ? AcceptedValues(v) : ""});
    }
    context.Print(AlignedTable(rows));
    return 0;
  }
  std::vector<const NamedVariable*> variables;
  for (const std::string& name : context.args.Positional()) {
    const NamedVariable* v = FindVariable(name);
    if (v == nullptr) {
      ThrowUsage("unknown variable \"" + Utf8(name) +
                 "\" (qbxctl get --list names every variable)");
    }
    if (!IsReadable(v->descriptor.access))
      ThrowUsage(v->name + " is write-only: it cannot be read");
    // A repeated name is read and shown once, at its first place: "A B A" gives two results.
    // Comparing pointers relies on FindVariable returning the same entry for the same variable.
    if (std::find(variables.begin(), variables.end(), v) == variables.end()) variables.push_back(v);
  }
  if (variables.empty()) ThrowUsage("name at least one variable (qbxctl get --list names them)");

  // Item i of the list belongs to variables[i]; the output loops below pair names with values by
  // that position.
  QxMVCPVarList list = ListOf(variables);
  context.session().Get(list);
  // All three output forms below pass their values through here; a new form must do so too, or it
  // would print the password. An empty password stays empty.
  const auto shown = [](const NamedVariable& v, const std::string& value) {
    return v.descriptor.id == catalogue::kIdPassword && !value.empty()
               ? std::string(kHiddenPassword)
               : value;
  };
  // Tested before --value, so JSON is what comes out if both are given.
  if (context.args.Format() == OutputFormat::kJson) {
    JsonObject object;
    AddDeviceJson(object, context.session().Device());
    for (std::size_t i = 0; i < variables.size(); ++i) {
      const QxMVCPVariable& item = list.Item(static_cast<int>(i));
      object.Add(variables[i]->name, JsonValue(item, shown(*variables[i], item.value)));
    }
    context.Print(object.Text() + "\n");
    return 0;
  }
  if (context.args.Flag("value")) {
    std::string values;
    for (std::size_t i = 0; i < variables.size(); ++i) {
      values += Utf8(shown(*variables[i], list.Item(static_cast<int>(i)).value)) + "\n";
    }
    context.Print(values);
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < variables.size(); ++i) {
    rows.push_back(
        {variables[i]->name, shown(*variables[i], list.Item(static_cast<int>(i)).value)});
  }
  context.Print(AlignedTable(rows));
  return 0;
}

// Works in two passes: each argument is checked and its problems collected, then one Set sends all
// the values. A single problem stops the whole command, so the modem is not left with half of the
// request.
int SetCommand(Context& context) {
  std::vector<const NamedVariable*> variables;
  std::vector<std::string> values;
  std::vector<std::string> problems;
  for (const std::string& pair : context.args.Positional()) {
    // Splits at the first equals sign, so a value may contain more of them: NAME=a=b gives the
    // name NAME and the value a=b. NAME= passes an empty value on to CheckValue.
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      problems.push_back("\"" + Utf8(pair) + "\" is not NAME=VALUE");
      continue;
    }
    const std::string name = pair.substr(0, equals);
    const NamedVariable* v = FindVariable(name);
    if (v == nullptr) {
      problems.push_back("unknown variable \"" + Utf8(name) +
                         "\" (qbxctl get --list names every variable)");
      continue;
    }
    if (v->descriptor.id == catalogue::kIdPassword) {
      problems.push_back(v->name +
                         " is not set on the command line, where other users could read it: "
                         "use qbxctl credentials");
      continue;
    }
    // Unlike in get, a repeat is an error, as the two values could differ. Only pairs that passed
    // their checks are in the list, so after a bad first value a second pair for that name is not
    // reported as a repeat.
    if (std::find(variables.begin(), variables.end(), v) != variables.end()) {
      problems.push_back(v->name + " is named twice");
      continue;
    }
    std::string problem;
    const std::optional<std::string> value = CheckValue(*v, pair.substr(equals + 1), &problem);
    if (!value) {
      problems.push_back(v->name + " " + Utf8(problem));
      continue;
    }
    // Both vectors grow together and only here, after the last check, so index i means the same
    // variable in each.
    variables.push_back(v);
    values.push_back(*value);
  }
  if (problems.empty() && variables.empty()) problems.push_back("give at least one NAME=VALUE");
  if (!problems.empty()) {
    std::string message;
    // Problems after the first bring their own prefix, the first does not: A and B become "A",
    // "qbxctl: B" and "qbxctl: nothing was sent" on three lines.
    for (const std::string& p : problems) message += (message.empty() ? "" : "\nqbxctl: ") + p;
    ThrowUsage(message + "\nqbxctl: nothing was sent");
  }

  QxMVCPVarList list = ListOf(variables);
  for (std::size_t i = 0; i < values.size(); ++i) list.Item(static_cast<int>(i)).value = values[i];
  context.session().Set(list);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Reached only once Set has returned, and shows the value CheckValue gave back, which is the
    // one sent.
    context.Note("set " + variables[i]->name + " = " + Utf8(values[i]));
  }
  if (context.args.Flag("store")) StoreSettings(context);
  return 0;
}

int CredentialsCommand(Context& context) {
  const std::optional<std::string> user = context.args.Value("user");
  if (!user) ThrowUsage("credentials: give the PPP user name with --user");
  if (!context.args.Positional().empty()) {
    ThrowUsage(
        "credentials: the password is never taken from the command line; use "
        "--password-file or standard input");
  }
  // The message gives the length and not the text, so a password that is too long is not shown.
  const auto check_length = [](const char* what, const std::string& text) {
    if (text.size() > catalogue::kMaxCredentialLength) {
      ThrowUsage(std::string("credentials: the ") + what + " is at most " +
                 std::to_string(catalogue::kMaxCredentialLength) + " characters long, not " +
                 std::to_string(text.size()) + "; nothing was sent");
    }
  };
  // Checked before the password is asked for, so a bad user name fails without a prompt.
  check_length("PPP user name", *user);
  std::string password;
  if (const auto file = context.args.Value("password-file")) {
    password = ReadSecretFile(*file, "PPP password");
  } else {
    // A missing reader and a reader that returns nothing end in the same usage error.
    const std::optional<std::string> typed =
        context.io.read_secret ? context.io.read_secret("PPP password: ") : std::nullopt;
    if (!typed) ThrowUsage("credentials: no password on standard input");
    password = *typed;
  }
  check_length("PPP password", password);

  QxMVCPVarList credentials(catalogue::CredentialsList());
  // The order is fixed by CredentialsList: user name first, password second. Both go in one Set.
  credentials.Item(0).value = *user;
  credentials.Item(1).value = password;
  context.session().Set(credentials);
  context.Note("PPP credentials set for user " + Utf8(*user) + ".");
  if (context.args.Flag("store")) StoreSettings(context);
  return 0;
}

// The sequence chooses each step and judges the results; this loop only fetches the values and
// feeds them back through Report. The exit code is kModemError when a test did not pass, even if
// every request was answered.
int TestCommand(Context& context) {
  using diagnostics::LineTestField;
  using diagnostics::LineTestStep;
  const int brand_no = RegistryStore::FromEnvironment().ReadInt32("BrandNo").value_or(0);
  diagnostics::LineTestSequence sequence(brand_no);

  // Holds the sequence by reference, so it prints the state at the time of the call: complete at
  // the end, partial after an error.
  const auto print = [&context, &sequence] {
    std::vector<std::pair<std::string, std::string>> rows = {
        {diagnostics::kAdslCaption, sequence.Field(LineTestField::kAdsl).value_or("")},
        {diagnostics::kAtmCaption, sequence.Field(LineTestField::kAtm).value_or("")}};
    if (sequence.AuthRowVisible()) {
      rows.emplace_back(sequence.AuthCaption().value_or(diagnostics::kAuthenticationCaption),
                        sequence.Field(LineTestField::kAuth).value_or(""));
    }
    if (context.args.Format() == OutputFormat::kJson) {
      JsonObject object;
      for (const auto& [caption, text] : rows) {
        // A row with no result, such as a test not reached before an error, becomes null rather
        // than an empty string.
        object.Add(caption, text.empty() ? "null" : JsonString(text));
      }
      object.Add("passed", sequence.AllPassed() ? "true" : "false");
      context.Print(object.Text() + "\n");
    } else {
      std::vector<std::vector<std::string>> table;
      for (const auto& [caption, text] : rows) table.push_back({caption, text});
      context.Print(AlignedTable(table));
    }
  };

  try {
    while (sequence.Next() != LineTestStep::kDone) {
      const LineTestStep step = sequence.Next();
      // This step sends no request but must still be reported: Next is called twice a round
      // without moving on, so Report is what advances the loop.
      if (step == LineTestStep::kReadCredentials) {
        sequence.Report("");  // the dialog's page; nothing to show here
        continue;
      }
      QxMVCPVarList list(diagnostics::StepList(step));
      context.session().Get(list);
      sequence.Report(list.Item(0).value);
    }
  } catch (const Exception&) {
    // What ran so far, then the error that stopped the tests.
    print();
    // Rethrows the same exception, so the caller still sees the original error after the partial
    // table.
    throw;
  }
  print();
  return static_cast<int>(sequence.AllPassed() ? ExitCode::kSuccess : ExitCode::kModemError);
}

namespace {

// Waits in the event loop, so the client's timers and answers keep running.
void Pause(int ms) {
  // The timer is started before exec, which blocks until quit is called. Other events are handled
  // meanwhile.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

// Checks its options before the reboot is sent, since that cannot be taken back. With --wait it
// then polls the lights until the modem counts as back or the deadline passes.
int RebootCommand(Context& context) {
  const bool wait = context.args.Flag("wait");
  const long long timeout_s = context.args.Integer("timeout", 1, 86400).value_or(120);
  // Looks at the option itself, because timeout_s is 120 both by default and when the user typed
  // 120.
  if (!wait && context.args.Value("timeout")) ThrowUsage("reboot: --timeout goes with --wait");
  const bool until_synced = context.args.Flag("until-synced");
  if (!wait && until_synced) ThrowUsage("reboot: --until-synced goes with --wait");

  QxMVCPVarList action(catalogue::ActionList());
  action.Item(0).value = std::to_string(catalogue::kActionReboot);
  context.session().Set(action);
  context.Note("The modem is rebooting.");
  if (!wait) return 0;

  // The modem answers the reboot request, then falls silent while it
  // restarts. It is back when it answers after a silence; one that never
  // falls silent is taken as back after kNoSilenceMs.
  constexpr qint64 kNoSilenceMs = 20000;
  constexpr int kPollPauseMs = 500;
  // Taken after Set has returned, so the times shown and the deadline leave out the reboot request
  // itself.
  const qint64 started = QDateTime::currentMSecsSinceEpoch();
  const qint64 deadline = started + timeout_s * 1000;
  const bool progress = context.io.err_is_terminal && !context.args.Quiet();
  bool silent_seen = false;
  for (;;) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (progress) {
      char line[96];
      std::snprintf(line, sizeof line, "\rwaiting for the modem to come back: %lld s ",
                    static_cast<long long>((now - started) / 1000));
      context.io.err << line << std::flush;
    }
    // Tested only between polls: a request begun just before the deadline runs to its end, and its
    // answer still counts.
    if (now >= deadline) {
      if (progress) context.io.err << "\n";
      throw CommandError(ExitCode::kTimeout, "the modem did not answer within " +
                                                 std::to_string(timeout_s) + " s of the reboot");
    }
    bool answered = true;
    bool synced = false;
    try {
      QxMVCPVarList lights(catalogue::LightList());
      context.session().Get(lights);
      for (int i = 0; i < lights.Count(); ++i) {
        if (lights.Item(i).id == catalogue::kIdAdslLinkStatus) {
          // Stays false when the link status is absent or the request is refused, so
          // --until-synced then keeps waiting.
          synced = lights.Item(i).value == "Connected";
        }
      }
    } catch (const Exception& error) {
      // Any answer, even a refusal, shows the modem is up again.
      answered = error.HelpContext() != MVCP_ERR_TIMEOUT;
    }
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    if (!answered) {
      // Polls again without a pause, as the request has already waited out its own timeout.
      silent_seen = true;
      continue;
    }
    // An answer after 3 s with no silence so far is taken as the modem not yet down. Silence at 10
    // s and an answer at 45 s means it is back.
    const bool back = silent_seen || after - started >= kNoSilenceMs;
    if (back && until_synced && !synced) {
      // Answering, its line still training: a test now would fail.
      Pause(kPollPauseMs);
      continue;
    }
    if (back) {
      // Blanks out the progress line, which has at most 44 characters: 36 of text, 5 digits for up
      // to 86400 s, and 3 for the unit and its spaces.
      if (progress) context.io.err << "\r" << std::string(48, ' ') << "\r";
      char line[96];
      std::snprintf(line, sizeof line,
                    until_synced ? "The modem's line is up again after %.1f s."
                                 : "The modem answers again after %.1f s.",
                    static_cast<double>(after - started) / 1000.0);
      context.Note(line);
      return 0;
    }
    // Reached when the modem answers but has not yet fallen silent.
    Pause(kPollPauseMs);
  }
}

int MetricsCommand(Context& context) {
  const std::optional<std::string> dir = context.args.Value("textfile");
  if (dir && !context.args.Value("mac")) {
    ThrowUsage("metrics: --textfile needs --mac, since the file is named after the modem");
  }
  ExitCode failure = ExitCode::kSuccess;
  // A failure noted here does not stop the command: it goes into the metrics text and becomes the
  // exit code, so output can be written and the result still be nonzero.
  const Reading reading = context.session().ReadStatus(&failure);
  const std::string text = PrometheusText(reading, failure);
  if (dir) {
    // Written whether the modem answered or not: a silent modem must
    // replace its last figures by qbx_up 0, or an alert on it never fires.
    ReplaceFileAtomically(TextfilePath(*dir, reading.device.mac), text);
  } else {
    context.Print(text);
  }
  if (!reading.online) context.Warn(reading.error);
  return static_cast<int>(failure);
}
