// Every command in-process against qbxsim's core, its faults included: the
// output, the message and the exit code, and what the modem was left with.
// Runs in a loopback-only network of its own (NET).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "history/history_store.h"
#include "history/line_changes.h"
#include "history/tests/readings.h"
#include "platform/testing/test_application.h"
#include "qbxctl/commands.h"
#include "qbxctl/plot/plot_command.h"
#include "qbxctl/tests/promtool.h"
#include "sim/sim_segment.h"

namespace {

QGuiApplication& App() {
  return testing_support::TestApplication<QGuiApplication>();
}

// Output that calls `on_line` with each complete line as it is written, so
// a test can act on the modem at a given point of a running command.
class LineWatcher : public std::stringbuf {
 public:
  // Runs inside the flush that completed the line, before the command goes on. Line numbers start
  // at 1 and count a table's header too.
  std::function<void(int line_number, const std::string& line)> on_line;

 protected:
  // Called on each flush. The search starts at `scanned_`, so a line is reported once, and an
  // unfinished line waits for a later flush: with "ab\ncd" it reports "ab" and sets `scanned_` to
  // 3, and "cd" follows once its newline is there. The buffer is not consumed, so Run can still
  // take the whole output from it at the end.
  int sync() override {
    const std::string text = str();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', scanned_)) != std::string::npos;) {
      start = scanned_;
      scanned_ = end + 1;
      if (on_line) on_line(++lines_, text.substr(start, end - start));
    }
    return 0;
  }

 private:
  // Offset just past the last newline reported. It is moved on before `on_line` is called, so a
  // flush from within the callback would not report the same line again.
  std::size_t scanned_ = 0;
  int lines_ = 0;
};

// What one command left behind. The code starts at -1, which no test here expects, so a result
// that was not filled in cannot pass for a success.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Gives each test a fresh temporary directory, a clean environment and, once StartSim was called,
// a simulated segment with modems. Commands run through Run, and tests then look at the simulator
// itself to see what arrived. A test that does not call StartSim runs against a network where
// nothing answers.
class QbxctlCommands : public testing::Test {
 protected:
  // Done once for all tests of a suite. The application object comes first because Qt's event
  // loops and image painting need it, and the plot command has to be installed here for `history
  // plot` to be run by the tests.
  static void SetUpTestSuite() {
    App();
    catalogue::Build();
    InstallPlotCommand(&HistoryPlotCommand);
  }

  void SetUp() override {
    // Nothing of the machine's own configuration may leak in.
    settings_path_ = dir_.filePath("qbxdiag.conf").toStdString();
    // Neither this file nor the settings file exists yet. A test that needs one writes it with
    // WriteFile under the same name, "qbx-460e.reg" or "qbxdiag.conf", and the variables set here
    // lead the command to it.
    registry_path_ = dir_.filePath("qbx-460e.reg").toStdString();
    ::setenv("QBX_SETTINGS_FILE", settings_path_.c_str(), 1);
    ::setenv("QBX_REGISTRY_FILE", registry_path_.c_str(), 1);
    ::unsetenv("QBX_DEVICE_PASSWORD");
    ::unsetenv("QBX_DESTINATION_ADDRESS");
    // Only a path: a test creates the database by recording into it.
    db_ = dir_.filePath("history.sqlite").toStdString();
  }

  void TearDown() override { sim_.reset(); }

  // The starting point for tests that change a field or two, such as the password or a delay,
  // before they start the simulator.
  qbxsim::SimSegmentOptions SimOptions() const {
    return qbxsim::SimSegmentOptions::ConnectedQuiet();
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain `return`. It may be called
  // again in one test, which then replaces the earlier simulator and its counters.
  void StartSim(const qbxsim::SimSegmentOptions& options) {
    sim_ = std::make_unique<qbxsim::SimSegment>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  void StartSim() { StartSim(SimOptions()); }

  // Runs one command in this process, with the arguments as they would follow the program name.
  // `stdin_line` is what a command gets when it asks for a line of input, and nullopt stands for
  // an input with nothing in it. Pass `out_buffer` to act while the command runs; otherwise a
  // private buffer collects the output.
  Result Run(const QStringList& arguments, std::optional<std::string> stdin_line = std::nullopt,
             LineWatcher* out_buffer = nullptr, bool err_is_terminal = false) {
    LineWatcher own;
    LineWatcher& buffer = out_buffer != nullptr ? *out_buffer : own;
    std::ostream out(&buffer);
    std::ostringstream err;
    Io io{out, err, [&stdin_line](const std::string&) { return stdin_line; }, err_is_terminal};
    Result result;
    result.code = RunQbxctl(arguments, io);
    // Hands a last line the command did not flush to the watcher before the text is taken.
    out.flush();
    result.out = buffer.str();
    result.err = err.str();
    return result;
  }

  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // mode changes. The mode is set with chmod, as the one given at creation would be narrowed by
  // the umask.
  std::string WriteFile(const char* name, const std::string& text, mode_t mode) {
    const std::string path = dir_.filePath(name).toStdString();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Counts what reached the simulator, discoveries included, so 0 shows that a command stopped
  // before any traffic. Without a simulator it is 0 as well.
  std::uint64_t Requests() const { return sim_ ? sim_->Stats().requests : 0; }
  // The configuration the first modem works with now, while Stored() is the one it starts from at
  // its next boot. Both hand out references and need a started simulator; a test that compares
  // with an earlier state takes a copy first.
  const qbxsim::ModemConfig& Running() const { return sim_->RunningConfig(sim_->ModemIndex(0)); }
  const qbxsim::ModemConfig& Stored() const { return sim_->Stored(sim_->ModemIndex(0)); }

  QTemporaryDir dir_;
  std::string settings_path_;
  std::string registry_path_;
  std::string db_;
  // Null until StartSim. Tests also reset or stop it halfway to make the modem fall silent.
  std::unique_ptr<qbxsim::SimSegment> sim_;
};

// Text that is not a JSON object gives an empty one, so a lookup in bad output yields a null value
// and fails its expectation instead of crashing the test.
QJsonObject JsonObjectOf(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- Finding the modem ---------------------------------------------------

TEST_F(QbxctlCommands, DiscoverListsEveryDeviceInArrivalOrder) {
  // Two other models and two modems make the four devices expected below. The other models answer
  // first, so the modems stand at index 2 and 3.
  qbxsim::SimSegmentOptions options = SimOptions();
  options.other_models = 2;
  options.modems = 2;
  StartSim(options);
  const Result r = Run({"discover", "--wait-ms", "300", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const QJsonArray devices = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).array();
  ASSERT_EQ(devices.size(), 4);
  EXPECT_EQ(devices[0].toObject()["Module Name"].toString(), "QBX-450");
  EXPECT_EQ(devices[2].toObject()["Module Name"].toString(), "QBX-460E");
  EXPECT_EQ(devices[2].toObject()["Mac Address"].toString().toStdString(),
            sim_->MacText(sim_->ModemIndex(0)));
  EXPECT_EQ(devices[3].toObject()["Netmask"].toString(), "255.255.255.0");

  const Result text = Run({"discover", "--wait-ms", "300"});
  EXPECT_TRUE(Contains(text.out, "Module Name  Mac Address")) << text.out;
}

TEST_F(QbxctlCommands, StatusPassesOverOtherModelsAndReadsTheFirstQbx460e) {
  // Two devices of another model answer before the modem, so a search that took the first answer
  // would read the wrong one.
  qbxsim::SimSegmentOptions options = SimOptions();
  options.other_models = 2;
  StartSim(options);
  const Result r = Run({"status", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const QJsonObject json = JsonObjectOf(r.out);
  EXPECT_EQ(json["Module Name"].toString(), "QBX-460E");
  EXPECT_EQ(json["Mac Address"].toString().toStdString(), sim_->MacText(sim_->ModemIndex(0)));
  EXPECT_EQ(json["ADSL Link Status"].toString(), "Connected");
  // Any positive rate will do: it shows that the figures were really read, without tying the test
  // to the simulator's line rate.
  EXPECT_GT(json["Downstream"].toInt(), 0);

  const Result text = Run({"status"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "QBX-460E, MAC " + sim_->MacText(sim_->ModemIndex(0))));
  EXPECT_TRUE(Contains(text.out, "ADSL green"));
}

TEST_F(QbxctlCommands, StatusByMacSkipsDiscovery) {
  StartSim();
  const std::string mac = sim_->MacText(sim_->ModemIndex(0));
  const Result r = Run({"status", "--mac", QString::fromStdString(mac), "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sim_->Stats().requests, 1u);  // the get alone
  const QJsonObject json = JsonObjectOf(r.out);
  EXPECT_EQ(json["Mac Address"].toString().toStdString(), mac);
  // The address is learnt from a discovery answer, and with --mac there was none, so the key is
  // there with null.
  EXPECT_TRUE(json["IP Address"].isNull());
}

// One way the modem can misbehave. `fault` changes the options before the simulator starts,
// `extra` follows "status" on the command line, and `message` must occur somewhere in the error
// output.
struct FaultCase {
  const char* name;
  std::function<void(qbxsim::SimSegmentOptions&)> fault;
  QStringList extra;
  int code;
  const char* message;
};

// Lets GoogleTest name the case in a failure report; without it the struct would be shown as raw
// bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class Faults : public QbxctlCommands, public testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, GiveTheirMessageAndExitCode) {
  const FaultCase& c = GetParam();
  qbxsim::SimSegmentOptions options = SimOptions();
  c.fault(options);
  StartSim(options);
  QStringList arguments = {"status"};
  arguments << c.extra;
  const Result r = Run(arguments);
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  // A failed status writes nothing to standard output, so a script that reads it does not take
  // half a result for a reading.
  if (c.code != 0) {
    EXPECT_EQ(r.out, "");
  }
}

// The MAC of the simulator's first modem. With it no discovery goes ahead, so the fault meets the
// get itself.
const QStringList kByMac = {"--mac", "025142460001"};

// The wrong password appears twice because it takes two paths: refused during the discovery, and
// refused by the get. A lost answer, one that comes after 400 ms against a limit of 100, and one
// from another MAC all end as a time-out with code 4, as none of them is an answer from the modem
// in time. A "not done" or truncated answer did arrive, so it gives code 1. The 100 ms delay
// against 2000 shows that a slow answer alone is no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    testing::Values(FaultCase{"WrongPasswordAtDiscovery",
                              [](auto& o) { o.password = "other"; },
                              {"--wait-ms", "300"},
                              1,
                              "refused the discovery: (QxMVCP) Password Error!"},
                    FaultCase{"WrongPasswordByMac", [](auto& o) { o.password = "other"; }, kByMac,
                              1, "qbxctl: the modem refused the device password"},
                    FaultCase{"DroppedRequests", [](auto& o) { o.drop = 1.0; },
                              kByMac + QStringList{"--timeout-ms", "100"}, 4,
                              "qbxctl: the modem did not answer within 100 ms\n"},
                    FaultCase{"DelayLongerThanTheTimeout", [](auto& o) { o.delay_ms = 400; },
                              kByMac + QStringList{"--timeout-ms", "100"}, 4,
                              "qbxctl: the modem did not answer within 100 ms\n"},
                    FaultCase{"DelayWithinTheTimeout", [](auto& o) { o.delay_ms = 100; },
                              kByMac + QStringList{"--timeout-ms", "2000"}, 0, ""},
                    FaultCase{"ModemSaysNotDone", [](auto& o) { o.status = 2; }, kByMac, 1,
                              "(QxMVCP) Not Done!"},
                    FaultCase{"AnswerFromAnotherMac", [](auto& o) { o.reply_mac_mismatch = true; },
                              kByMac + QStringList{"--timeout-ms", "100"}, 4,
                              "qbxctl: the modem did not answer within 100 ms\n"},
                    FaultCase{"TruncatedAnswer", [](auto& o) { o.truncate = true; }, kByMac, 1,
                              "(QxMVCP) Bad packet!"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// No simulator is started, so each command waits out its window; 150 ms keeps that short. Silence
// gives 3, in contrast to the 1 of a device that answers but refuses the password.
TEST_F(QbxctlCommands, NoModemAtAllIsExitCodeThree) {
  const Result r = Run({"status", "--wait-ms", "150"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(Contains(r.err, "no QBX-460E answered within 150 ms")) << r.err;
  EXPECT_EQ(Run({"discover", "--wait-ms", "150"}).code, 3);
}

TEST_F(QbxctlCommands, DevicePasswordFromItsFileOrTheOwnerOnlySettings) {
  qbxsim::SimSegmentOptions options = SimOptions();
  options.password = "s3cret";
  StartSim(options);
  // The newline belongs to the file, not to the password, so the login works only if it is cut
  // off.
  const std::string file = WriteFile("device.pw", "s3cret\n", 0600);
  EXPECT_EQ(Run({"status", "--device-password-file", QString::fromStdString(file)}).code, 0);
  // For commands other than `credentials`, --password-file names the device password's file too.
  EXPECT_EQ(Run({"status", "--password-file", QString::fromStdString(file)}).code, 0);

  // The settings file's password counts only when nobody else can read it.
  WriteFile("qbxdiag.conf", "[device]\npassword=s3cret\n", 0600);
  // No option is given here, so the password can only come from the settings file.
  EXPECT_EQ(Run({"status"}).code, 0);
  ::chmod(settings_path_.c_str(), 0644);
  // With mode 0644 the password in the file is left out. The command still runs, without it, and
  // the modem refuses the discovery: hence code 1 and not the 2 of a usage error.
  const Result shared = Run({"status", "--wait-ms", "300"});
  EXPECT_EQ(shared.code, 1);
  EXPECT_TRUE(Contains(shared.err, "can be read by other users")) << shared.err;
  EXPECT_FALSE(Contains(shared.err, "s3cret"));

  ::setenv("QBX_DEVICE_PASSWORD", "s3cret", 1);
  // The variable works although the settings file still has mode 0644. It stays set in the process
  // after this test; the next SetUp removes it.
  EXPECT_EQ(Run({"status"}).code, 0);
}

// --- Reading and writing variables ---------------------------------------

TEST_F(QbxctlCommands, GetReadsByCatalogueNameAndHidesThePppPassword) {
  qbxsim::SimSegmentOptions options = SimOptions();
  StartSim(options);
  // Puts a known password into the modem first, so that the checks below have something that could
  // leak.
  ASSERT_EQ(Run({"credentials", "--user", "alice"}, "hunter2").code, 0);
  // "channel 1 encapsulation" is given in lower case on purpose: names match in any letter case,
  // and the answer spells them as the catalogue does.
  const Result r = Run({"get", "Channel 1 VCI", "channel 1 encapsulation", "UserName", "Password",
                        "Testing ADSL line for sync", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const QJsonObject json = JsonObjectOf(r.out);
  EXPECT_EQ(json["Channel 1 VCI"].toInt(), 35);
  // toInt() alone would not show whether the value is a number in the JSON, and a consumer depends
  // on that type.
  EXPECT_TRUE(json["Channel 1 VCI"].isDouble());
  EXPECT_EQ(json["Channel 1 Encapsulation"].toString(), "LLC");
  EXPECT_EQ(json["UserName"].toString(), "alice");
  EXPECT_EQ(json["Password"].toString(), "********");
  EXPECT_EQ(json["Testing ADSL line for sync"].toString(), "OK");
  EXPECT_EQ(json["Module Name"].toString(), "QBX-460E");
  EXPECT_FALSE(Contains(r.out, "hunter2"));

  // The text form must hide the password as well. "Password" and "Upstream" both have 8 letters,
  // so exactly two spaces stand before the stars.
  const Result text = Run({"get", "Password", "Upstream"});
  EXPECT_FALSE(Contains(text.out, "hunter2"));
  EXPECT_TRUE(Contains(text.out, "Password  ********\n")) << text.out;

  const Result list = Run({"get", "--list"});
  EXPECT_TRUE(Contains(list.out, "Channel 8 VCI")) << list.out;
}

TEST_F(QbxctlCommands, SetChecksEveryValueSendsThemTogetherAndStoresOnRequest) {
  // Channel n is `channels[n - 1]`, so Channel 2 is index 1. The option text is matched in any
  // letter case: "vc mux" arrives as the number 2.
  StartSim();
  const Result r = Run(
      {"set", "Channel 2 VPI=8", "Channel 2 VCI=48", "Channel 2 Encapsulation=vc mux", "--store"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Running().channels[1].vpi, 8u);
  EXPECT_EQ(Running().channels[1].vci, 48u);
  EXPECT_EQ(Running().channels[1].encapsulation, 2);
  EXPECT_EQ(Stored().channels[1].vci, 48u);

  // Without --store the change lives in the running configuration alone, and the stored VCI of
  // Channel 3 keeps its 0.
  const Result unstored = Run({"set", "Channel 3 VCI=40"});
  ASSERT_EQ(unstored.code, 0) << unstored.err;
  EXPECT_EQ(Running().channels[2].vci, 40u);
  EXPECT_EQ(Stored().channels[2].vci, 0u);
}

// One command line that must be refused, and the part of the message that tells the user why.
struct BadInput {
  const char* name;
  QStringList arguments;
  const char* message;
};

void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.name;
}

class BadInputs : public QbxctlCommands, public testing::WithParamInterface<BadInput> {};

// Each case has to fail before the modem is looked for. The simulator is up and would answer, so a
// request count of 0 shows that the check came first, and the copy of the configuration shows that
// nothing changed.
TEST_P(BadInputs, AreUsageErrorsThatSendNothing) {
  const BadInput& c = GetParam();
  StartSim();
  const qbxsim::ModemConfig before = Running();
  const Result r = Run(c.arguments);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Requests(), 0u) << "something was sent";
  EXPECT_EQ(Running().channels, before.channels);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    testing::Values(
        BadInput{"UnknownCommand", {"stauts"}, "unknown command \"stauts\""},
        BadInput{"NoCommand", {}, "Usage: qbxctl COMMAND"},
        BadInput{"UnknownOption", {"status", "--bogus"}, "Unknown option 'bogus'"},
        BadInput{"FormatNotOffered",
                 {"status", "--format", "csv"},
                 "--format csv is not available here (text, json)"},
        BadInput{"BadMac", {"status", "--mac", "02:51:42"}, "--mac \"02:51:42\" is not a MAC"},
        BadInput{
            "BadDestination", {"status", "--destination", "modem.lan"}, "is not an IPv4 address"},
        BadInput{"DestinationOfThreeNumbers",
                 {"status", "--destination", "192.168.1"},
                 "--destination \"192.168.1\" is not an IPv4 address (four decimal numbers"},
        BadInput{"DestinationInOctal",
                 {"status", "--destination", "010.0.0.1"},
                 "--destination \"010.0.0.1\" is not an IPv4 address"},
        BadInput{"DestinationShorthand",
                 {"status", "--destination", "127.1"},
                 "--destination \"127.1\" is not an IPv4 address"},
        BadInput{"DestinationInHex",
                 {"status", "--destination", "0x7f.0.0.1"},
                 "--destination \"0x7f.0.0.1\" is not an IPv4 address"},
        BadInput{"UserNameTooLongForTheModem",
                 {"set", "UserName=" + QString(10000, QLatin1Char('u'))},
                 "UserName is at most 64 characters long, not 10000"},
        BadInput{"CredentialsUserTooLongForTheModem",
                 {"credentials", "--user", QString(10000, QLatin1Char('u'))},
                 "the PPP user name is at most 64 characters long, not 10000"},
        BadInput{"ZeroTimeout",
                 {"status", "--timeout-ms", "0"},
                 "--timeout-ms \"0\" is not a whole number from 1 to 600000"},
        BadInput{"UnknownVariable", {"get", "Upstreem"}, "unknown variable \"Upstreem\""},
        BadInput{"WriteOnlyRead", {"get", "Action"}, "Action is write-only"},
        BadInput{"NothingToGet", {"get"}, "name at least one variable"},
        BadInput{"VpiOutOfRange",
                 {"set", "Channel 1 VPI=256"},
                 "Channel 1 VPI accepts a whole number from 0 to 255, not \"256\""},
        BadInput{"OneBadValueStopsAll",
                 {"set", "Channel 1 VCI=40", "Channel 2 VCI=x"},
                 "Channel 2 VCI accepts"},
        BadInput{"ReadOnlySet", {"set", "Upstream=5"}, "Upstream is read-only"},
        BadInput{"PasswordOnTheCommandLine", {"set", "Password=hunter2"}, "use qbxctl credentials"},
        BadInput{"NotAPair", {"set", "Channel 1 VCI"}, "is not NAME=VALUE"},
        BadInput{"NamedTwice", {"set", "Channel 1 VCI=1", "channel 1 vci=2"}, "named twice"},
        BadInput{"NotLatin1", {"set", QString::fromUtf8("UserName=\u20AC")}, "only Latin-1 text"},
        BadInput{"BadEncapsulation",
                 {"set", "Channel 1 Encapsulation=PPPoE"},
                 "accepts \"LLC\" or \"VC Mux\""},
        BadInput{"CredentialsWithoutUser", {"credentials"}, "give the PPP user name"},
        BadInput{"PasswordAsArgument",
                 {"credentials", "--user", "bob", "hunter2"},
                 "never taken from the command line"},
        BadInput{"MissingPasswordFile",
                 {"credentials", "--user", "bob", "--password-file", "/nonexistent/pw"},
                 "cannot use /nonexistent/pw as the PPP password file"},
        BadInput{"ChannelNine",
                 {"channels", "add", "9", "--vpi", "0", "--vci", "40", "--encap", "LLC"},
                 "channel \"9\" accepts a whole number from 1 to 8"},
        BadInput{"ChannelVciTooLarge",
                 {"channels", "add", "2", "--vpi", "0", "--vci", "65536", "--encap", "LLC"},
                 "--vci \"65536\" accepts a whole number from 0 to 65535"},
        BadInput{"ChannelZeroZero",
                 {"channels", "add", "2", "--vpi", "0", "--vci", "0", "--encap", "LLC"},
                 "VPI 0 with VCI 0 marks an unused channel"},
        BadInput{"ChannelAddIncomplete",
                 {"channels", "add", "2", "--vpi", "1"},
                 "give --vpi, --vci and --encap"},
        BadInput{"ChannelBadAction", {"channels", "remove", "1"}, "is not add, update or delete"},
        BadInput{
            "RebootTimeoutWithoutWait", {"reboot", "--timeout", "5"}, "--timeout goes with --wait"},
        BadInput{"WatchIntervalZero",
                 {"watch", "--interval", "0"},
                 "--interval \"0\" is not a number of seconds"},
        BadInput{"HistoryBadTime",
                 {"history", "--since", "yesterday"},
                 "--since \"yesterday\" is not a time"},
        BadInput{"HistoryMissingDatabase",
                 {"history", "--db", "/nonexistent/h.sqlite"},
                 "there is no such file"},
        BadInput{"PlotWithoutOut", {"history", "plot"}, "--out FILE.png or FILE.svg"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// The settings file's destination is read as strictly as --destination: a
// shorthand stops the command rather than sending elsewhere.
TEST_F(QbxctlCommands, ASettingsFileDestinationThatIsNotADottedQuadIsAUsageError) {
  StartSim();
  WriteFile("qbxdiag.conf", "[device]\ndestination=192.168.1\n", 0600);
  const Result r = Run({"status"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(Contains(r.err, "the settings file's destination address \"192.168.1\"")) << r.err;
  // Not even a discovery went out, since the address is checked before the session is used.
  EXPECT_EQ(Requests(), 0u);
  // --destination given on the command line stands in its place.
  const Result given = Run({"status", "--destination", "255.255.255.255"});
  EXPECT_EQ(given.code, 0) << given.err;
}

// A password at the limit goes; one past it is refused before anything is
// sent.
TEST_F(QbxctlCommands, CredentialsAtTheModemsLimitGoAndOnePastItIsRefused) {
  StartSim();
  const std::string longest(64, 'p');
  ASSERT_EQ(Run({"credentials", "--user", QString(64, QLatin1Char('u'))}, longest).code, 0);
  EXPECT_EQ(Running().ppp_username, std::string(64, 'u'));
  // Counted after the accepted command, so the comparison below is about the refused one alone.
  const std::uint64_t sent = Requests();
  // 64 characters and one more make 65, the first length that is refused.
  const Result r = Run({"credentials", "--user", "bob"}, longest + "p");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "the PPP password is at most 64 characters long, not 65")) << r.err;
  EXPECT_EQ(Requests(), sent);
}

TEST_F(QbxctlCommands, PasswordFilesOthersCanReadAreRefusedBeforeAnythingIsSent) {
  StartSim();
  // Mode 0644 lets the group and others read the file, and one such bit is enough for a refusal.
  const std::string shared = WriteFile("ppp.pw", "hunter2\n", 0644);
  const Result r =
      Run({"credentials", "--user", "bob", "--password-file", QString::fromStdString(shared)});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "other users can read or write it")) << r.err;
  EXPECT_FALSE(Contains(r.err, "hunter2"));
  // The device password's file goes by the same rule, also for a command that only reads.
  const Result device = Run({"status", "--device-password-file", QString::fromStdString(shared)});
  EXPECT_EQ(device.code, 2);
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(QbxctlCommands, CredentialsFromAFileOrStandardInputNeverEcho) {
  StartSim();
  // A file with Windows line ends and a second line: the secret is "hunter2", without the carriage
  // return and without what follows.
  const std::string file = WriteFile("ppp.pw", "hunter2\r\nsecond line\n", 0600);
  const Result r = Run({"credentials", "--user", "alice@isp", "--password-file",
                        QString::fromStdString(file), "--store"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Stored().ppp_username, "alice@isp");
  EXPECT_EQ(Stored().ppp_password, "hunter2");
  // Both streams are searched, as a password could slip out in a confirmation as easily as in an
  // error.
  EXPECT_FALSE(Contains(r.out + r.err, "hunter2"));

  // The space and the byte E9, an e with acute accent in Latin-1, must reach the modem unchanged.
  // A line of input is passed on as bytes here, while a password file is decoded from UTF-8.
  ASSERT_EQ(Run({"credentials", "--user", "bob"}, "pa ss\xE9").code, 0);
  EXPECT_EQ(Running().ppp_username, "bob");
  EXPECT_EQ(Running().ppp_password, "pa ss\xE9");
  // This time --store was not given, so the stored user is still the one from the first command.
  EXPECT_EQ(Stored().ppp_username, "alice@isp");

  // No line at all is an error and not an empty password; the modem keeps the user it had.
  const Result none = Run({"credentials", "--user", "carol"}, std::nullopt);
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(Contains(none.err, "no password on standard input")) << none.err;
  EXPECT_EQ(Running().ppp_username, "bob");
}

// --- Channels --------------------------------------------------------------

TEST_F(QbxctlCommands, ChannelsFollowTheDialogsRules) {
  StartSim();
  // Reads the table back through the command itself, to check what a user would see after the
  // change.
  const auto channels = [this] { return Run({"channels", "--format", "json"}); };
  ASSERT_EQ(Run({"channels", "add", "3", "--vpi", "1", "--vci", "32", "--encap", "vc mux"}).code,
            0);
  EXPECT_EQ(Running().channels[2].vpi, 1u);
  EXPECT_EQ(Running().channels[2].encapsulation, 2);

  const QJsonArray rows =
      QJsonDocument::fromJson(QByteArray::fromStdString(channels().out)).array();
  // The factory's Channel 1 and the new Channel 3. The six unused channels are not listed, so a
  // row's position says nothing about its channel number.
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toObject()["Channel"].toInt(), 1);
  EXPECT_EQ(rows[1].toObject()["Channel"].toInt(), 3);
  EXPECT_EQ(rows[1].toObject()["Encapsulation"].toString(), "VC Mux");

  // The duplicate can only be noticed by reading the modem's table, so two requests are expected:
  // the discovery and that read. A third would be the write that must not happen.
  const std::uint64_t before = Requests();
  const Result duplicate =
      Run({"channels", "add", "3", "--vpi", "2", "--vci", "33", "--encap", "LLC"});
  EXPECT_EQ(duplicate.code, 2);
  EXPECT_TRUE(Contains(duplicate.err, "Channel number is duplicate!")) << duplicate.err;
  EXPECT_EQ(Requests(), before + 2) << "only the discovery and the read of the table";
  EXPECT_EQ(Running().channels[2].vpi, 1u);

  // Update changes only what is named: the VCI becomes 40 and the encapsulation stays at 1, which
  // is LLC.
  ASSERT_EQ(Run({"channels", "update", "1", "--vci", "40"}).code, 0);
  EXPECT_EQ(Running().channels[0].vci, 40u);
  EXPECT_EQ(Running().channels[0].encapsulation, 1);  // kept

  const Result missing = Run({"channels", "update", "5", "--vci", "40"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(Contains(missing.err, "No channel selected! Channel 5 is not configured"));

  // Deleting sets VPI and VCI to 0, the pair that marks a channel as unused.
  ASSERT_EQ(Run({"channels", "delete", "3", "--store"}).code, 0);
  EXPECT_EQ(Running().channels[2].vpi, 0u);
  EXPECT_EQ(Running().channels[2].vci, 0u);
  EXPECT_EQ(Stored().channels[2].vci, 0u);
  // --store keeps the whole running configuration, so the earlier update of Channel 1, made
  // without --store, is now stored too.
  EXPECT_EQ(Stored().channels[0].vci, 40u);

  // Fills Channels 2 to 8 with VCIs 102 to 108. With Channel 1 still configured, the table then
  // holds all eight.
  for (int n = 2; n <= 8; ++n) {
    ASSERT_EQ(Run({"channels", "add", QString::number(n), "--vpi", "0", "--vci",
                   QString::number(100 + n), "--encap", "LLC"})
                  .code,
              0);
  }
  // Channel 4 is taken as well, but the message expected is the one about the eight channels: a
  // full table is reported ahead of a duplicate number.
  const Result full = Run({"channels", "add", "4", "--vpi", "0", "--vci", "99", "--encap", "LLC"});
  EXPECT_EQ(full.code, 2);
  EXPECT_TRUE(Contains(full.err, "Channel! The modem has 8 channels")) << full.err;
}

// --- Line tests --------------------------------------------------------------

TEST_F(QbxctlCommands, TestPassesOnlyWhenEveryTestDoes) {
  StartSim();
  // A modem as it left the factory has no PPP credentials, so the line and the ping pass and only
  // the login fails. One failure is enough for code 1.
  const Result factory = Run({"test", "--format", "json"});
  EXPECT_EQ(factory.code, 1);
  QJsonObject json = JsonObjectOf(factory.out);
  EXPECT_EQ(json["Testing ADSL line for sync"].toString(), "OK");
  EXPECT_EQ(json["Testing ATM OAM segment ping"].toString(), "OK");
  EXPECT_EQ(json["Testing authentication with server"].toString(), "Failure");
  EXPECT_FALSE(json["passed"].toBool());

  // Credentials work on the line from the boot after they were kept.
  ASSERT_EQ(Run({"credentials", "--user", "alice", "--store"}, "pw").code, 0);
  // Stopping and starting stands for a reboot, after which the modem works with its stored
  // configuration. That is why the credentials were given with --store.
  sim_->Stop();
  ASSERT_TRUE(sim_->Start());
  const Result passing = Run({"test"});
  EXPECT_EQ(passing.code, 0) << passing.out << passing.err;
  // The names are padded to the longest, 34 characters, and two spaces follow, so the results
  // start at column 36: "Testing ADSL line for sync" has 26 characters and gets ten spaces.
  EXPECT_EQ(passing.out,
            "Testing ADSL line for sync          OK\n"
            "Testing ATM OAM segment ping        OK\n"
            "Testing authentication with server  OK\n");
}

TEST_F(QbxctlCommands, TestFollowsPppoaAndSkipsAfterAFailure) {
  qbxsim::SimSegmentOptions options = SimOptions();
  // In PPPoA mode the third test is another variable, "PPPoA Status", whose good value is
  // "Connected" instead of "OK".
  options.pppoa = true;
  StartSim(options);
  ASSERT_EQ(Run({"credentials", "--user", "alice", "--store"}, "pw").code, 0);
  sim_->Stop();
  ASSERT_TRUE(sim_->Start());
  const Result pppoa = Run({"test", "--format", "json"});
  EXPECT_EQ(pppoa.code, 0) << pppoa.out;
  EXPECT_EQ(JsonObjectOf(pppoa.out)["PPPoA Status"].toString(), "Connected");

  // No usable channel: the OAM ping fails and the third test is skipped.
  ASSERT_EQ(Run({"channels", "delete", "1", "--store"}).code, 0);
  sim_->Stop();
  ASSERT_TRUE(sim_->Start());
  const Result skipped = Run({"test"});
  EXPECT_EQ(skipped.code, 1);
  // The longest name is now the 28 characters of the ping test, so results start at column 30. The
  // padding follows the tests that are shown.
  EXPECT_TRUE(Contains(skipped.out, "Testing ATM OAM segment ping  Failure\n")) << skipped.out;
  EXPECT_TRUE(Contains(skipped.out, "PPPoA Status                  Skip\n")) << skipped.out;
}

TEST_F(QbxctlCommands, TestOnALineNotYetUpAndForBrandOne) {
  qbxsim::SimSegmentOptions options = SimOptions();
  // Ten minutes until the line is up, far longer than the test runs. The first test fails, and the
  // two that depend on it are skipped rather than tried.
  options.connect_ms = 600000;
  StartSim(options);
  const Result down = Run({"test"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.out,
            "Testing ADSL line for sync          Failure\n"
            "Testing ATM OAM segment ping        Skip\n"
            "Testing authentication with server  Skip\n");

  // The old simulator goes before a second one starts with the default options, whose line is up.
  sim_.reset();
  StartSim();
  // With BrandNo 1 the login test is left out. No credentials were set, so the code 0 below shows
  // that it was not run silently and ignored by mistake: it would have failed.
  WriteFile("qbx-460e.reg", "\"BrandNo\"=dword:00000001\n", 0644);
  const Result brand = Run({"test"});
  EXPECT_EQ(brand.code, 0) << brand.out;
  EXPECT_EQ(brand.out,
            "Testing ADSL line for sync    OK\n"
            "Testing ATM OAM segment ping  OK\n");
}

TEST_F(QbxctlCommands, ATestTheModemStopsAnsweringEndsWithATimeOut) {
  qbxsim::SimSegmentOptions options = SimOptions();
  // Every request is lost, and the MAC is given, so the time-out strikes in the test itself and
  // not in a discovery.
  options.drop = 1.0;
  StartSim(options);
  const Result r = Run({"test", "--mac", "025142460001", "--timeout-ms", "100"});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(Contains(r.err, "the modem did not answer within 100 ms")) << r.err;
  // The user reads plain words, not the library's own error text with its prefix.
  EXPECT_FALSE(Contains(r.err, "(QxMVCP)")) << r.err;
}

// --- Reboot ----------------------------------------------------------------

TEST_F(QbxctlCommands, RebootWaitsThroughTheSilenceUntilTheModemAnswers) {
  qbxsim::SimSegmentOptions options = SimOptions();
  // 700 ms of silence against a request time-out of 200 ms: the command has to get through several
  // unanswered requests before the modem is back.
  options.reboot_ms = 700;
  StartSim(options);
  const Result r = Run({"reboot", "--wait", "--timeout", "30", "--timeout-ms", "200"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Guards the test itself. If no request fell into the silence, the command would pass without
  // having waited for anything.
  EXPECT_GT(sim_->Stats().silent, 0u) << "the wait never met the silence";
  EXPECT_TRUE(Contains(r.err, "The modem is rebooting.")) << r.err;
  EXPECT_TRUE(Contains(r.err, "The modem answers again after")) << r.err;
  // A carriage return rewrites a line on a terminal, but would only clutter a log file.
  EXPECT_FALSE(Contains(r.err, "\r")) << "progress on a stream that is no terminal";

  // At a terminal the wait shows its seconds on one line.
  const Result terminal = Run({"reboot", "--wait", "--timeout", "30", "--timeout-ms", "200"},
                              std::nullopt, nullptr, true);
  ASSERT_EQ(terminal.code, 0) << terminal.err;
  EXPECT_TRUE(Contains(terminal.err, "\rwaiting for the modem to come back: 0 s ")) << terminal.err;
}

// --until-synced waits out the line's training too, so a test run right
// after passes.
TEST_F(QbxctlCommands, RebootUntilSyncedWaitsForTheLineToBeUpAgain) {
  qbxsim::SimSegmentOptions options = SimOptions();
  // The modem answers again after 300 ms but its line needs 800 ms more, so a wait that ended at
  // the first answer would find the line still down.
  options.reboot_ms = 300;
  options.connect_ms = 800;
  StartSim(options);
  // Longer than the 800 ms of training, so the line is up before the reboot and has to come up a
  // second time.
  QThread::msleep(900);
  const Result r =
      Run({"reboot", "--wait", "--until-synced", "--timeout", "30", "--timeout-ms", "200"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "The modem's line is up again after")) << r.err;
  // Asked straight after the command returned, with no pause: the line must be up at that moment.
  const Result status = Run({"get", "--value", "ADSL Link Status"});
  EXPECT_EQ(status.out, "Connected\n");
  const Result without = Run({"reboot", "--until-synced"});
  EXPECT_EQ(without.code, 2);
  EXPECT_TRUE(Contains(without.err, "--until-synced goes with --wait")) << without.err;
}

// What a new user of a Linux command expects: a version, help for one
// command with an example, -j, bare values for a shell variable.
TEST_F(QbxctlCommands, VersionHelpPerCommandShortJsonAndBareValues) {
  const Result version = Run({"--version"});
  EXPECT_EQ(version.code, 0);
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with "qbxctl ".
  EXPECT_EQ(version.out.rfind("qbxctl ", 0), 0u) << version.out;
  // For each command, `help NAME` and `NAME --help` must give the same text, with a usage line and
  // an example that runs that very command.
  for (const char* name : {"status", "get", "metrics", "exporter", "reboot"}) {
    const QString command = QString::fromLatin1(name);
    const Result help = Run({"help", command});
    const Result dashed = Run({command, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, dashed.out);
    EXPECT_TRUE(Contains(help.out, "Usage: qbxctl " + command.toStdString())) << help.out;
    // Found by its heading, so that the next check looks for the command in the example and is not
    // satisfied by the usage line above it.
    const std::size_t example = help.out.find("\nExample:\n  ");
    ASSERT_NE(example, std::string::npos) << help.out;
    EXPECT_TRUE(Contains(help.out.substr(example), "qbxctl " + command.toStdString())) << help.out;
  }
  // "plot" belongs to `history` and is no command of its own, so there is no help under that name.
  EXPECT_EQ(Run({"help", "plot"}).code, 2);

  StartSim();
  const Result json = Run({"status", "-j"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(JsonObjectOf(json.out)["Mac Address"].toString(), "025142460001");
  const Result values = Run({"get", "--value", "Channel 1 VCI", "Down SNR Margin"});
  ASSERT_EQ(values.code, 0) << values.err;
  // One bare value per line in the order asked: 35 is the VCI of Channel 1, and two newlines mean
  // two values with no heading or device lines.
  EXPECT_EQ(values.out.rfind("35\n", 0), 0u) << values.out;
  EXPECT_EQ(std::count(values.out.begin(), values.out.end(), '\n'), 2) << values.out;
  const Result status = Run({"status"});
  EXPECT_TRUE(Contains(status.out, " kbit/s")) << status.out;
  EXPECT_TRUE(Contains(status.out, "  SNR Margin ")) << status.out;
}

TEST_F(QbxctlCommands, RebootWaitGivesUpAtItsTimeout) {
  qbxsim::SimSegmentOptions options = SimOptions();
  // A minute of silence against a limit of one second, so the modem cannot come back in time. The
  // message counts from the reboot and gives the --timeout value, not the 200 ms of a single
  // request.
  options.reboot_ms = 60000;
  StartSim(options);
  const Result r = Run({"reboot", "--wait", "--timeout", "1", "--timeout-ms", "200"});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(Contains(r.err, "did not answer within 1 s of the reboot")) << r.err;
}

// --- Watch, history, metrics -----------------------------------------------

TEST_F(QbxctlCommands, WatchRecordsAcrossARestartAndTheHistoryShowsIt) {
  StartSim();
  // The modem goes away after the 3rd reading and comes back after the 6th.
  // Whatever has been printed is in the file already.
  LineWatcher out;
  std::vector<std::int64_t> recorded_when_printed;
  // Called once for each reading printed. It opens the database for reading while the command
  // still has it open for writing, and notes how many readings are in it.
  out.on_line = [this, &recorded_when_printed](int line, const std::string&) {
    recorded_when_printed.push_back(
        HistoryStore(db_, HistoryStore::Access::kRead).Range(INT64_MIN, INT64_MAX).count);
    if (line == 3) sim_->Stop();
    if (line == 6) {
      ASSERT_TRUE(sim_->Start());
    }
  };
  const Result r = Run({"watch", "--interval", "0.05", "--count", "9", "--record", "--db",
                        QString::fromStdString(db_), "--format", "json", "--timeout-ms", "100"},
                       std::nullopt, &out);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<bool> printed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const QJsonObject json = JsonObjectOf(line);
    ASSERT_TRUE(json.contains("time")) << line;
    printed.push_back(json["online"].toBool());
  }
  // Three readings online, three offline, three online: the silence neither ends the command nor
  // costs a reading, and all nine asked for with --count are there.
  EXPECT_EQ(printed, (std::vector<bool>{true, true, true, false, false, false, true, true, true}));
  // Each reading is stored before it is printed. If printing came first, the list would start with
  // 0 and lag behind by one.
  EXPECT_EQ(recorded_when_printed, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Everything printed is in the history, in order.
  const Result csv = Run({"history", "--db", QString::fromStdString(db_), "--format", "csv"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  // The time in ISO form takes 24 characters, as in 2024-05-01T12:00:00.000Z, and a comma follows,
  // so the online flag stands at position 25: "1," is an online row.
  std::vector<bool> recorded;
  std::istringstream rows(csv.out);
  std::string row;
  std::getline(rows, row);  // header
  while (std::getline(rows, row)) recorded.push_back(row.substr(25, 2) == "1,");
  EXPECT_EQ(recorded, printed);

  const QString png = dir_.filePath("line.png");
  const QString svg = dir_.filePath("line.svg");
  // The ending of the file name picks the format, so both are tried. The count of 9 includes the
  // offline readings, and a size above 1000 bytes rules out an empty picture.
  for (const QString& out_file : {png, svg}) {
    const Result plot =
        Run({"history", "plot", "--db", QString::fromStdString(db_), "--out", out_file});
    ASSERT_EQ(plot.code, 0) << plot.err;
    EXPECT_TRUE(Contains(plot.err, "(9 readings)")) << plot.err;
    EXPECT_GT(QFile(out_file).size(), 1000);
  }
  EXPECT_EQ(QImage(png).size(), QSize(1200, 1000));
}

TEST_F(QbxctlCommands, WatchFindsAModemThatWasNotThereAtTheStart) {
  LineWatcher out;
  out.on_line = [this](int line, const std::string&) {
    if (line == 3) StartSim();  // the header, then two offline readings
  };
  const Result r =
      Run({"watch", "--interval", "0.05", "--count", "4", "--wait-ms", "100"}, std::nullopt, &out);
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> states;
  // The state column starts at position 26 and is 7 characters wide, the length of "offline";
  // shorter words are padded with spaces.
  for (std::string line; std::getline(lines, line);) states.push_back(line.substr(26, 7));
  // After two failed searches the third reading finds the modem, so a failed discovery is not
  // remembered and each reading looks again.
  EXPECT_EQ(states,
            (std::vector<std::string>{"state  ", "offline", "offline", "online ", "online "}));
}

TEST_F(QbxctlCommands, WatchRefusesAnUnusableDatabaseBeforeAskingTheModem) {
  StartSim();
  // An ordinary text file, as when the user mistypes the path. It must be refused and also left as
  // it was, which the end of the test checks.
  const std::string not_sqlite = WriteFile("notes.txt", "shopping list\n", 0644);
  const Result r = Run({"watch", "--record", "--db", QString::fromStdString(not_sqlite)});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "it is not an SQLite database")) << r.err;
  EXPECT_EQ(Requests(), 0u);
  std::ifstream file(not_sqlite);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "shopping list\n");
}

TEST_F(QbxctlCommands, ADamagedHistoryIsRefusedByEveryCommandThatUsesIt) {
  {
    HistoryStore store(db_, HistoryStore::Access::kWrite);
    std::vector<Reading> readings;
    // 400 readings, three seconds apart, so that the file is large enough for the overwritten page
    // to lie among the readings.
    for (int i = 0; i < 400; ++i)
      readings.push_back(testing_readings::Online(1714564800000 + i * 3000, i));
    store.Record(readings);
  }
  // A page of readings in the middle overwritten (the header still reads).
  {
    std::fstream file(db_, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 24576 is the start of the seventh page of 4096 bytes. The first page with SQLite's
    // header stays whole, so opening the file alone does not show the damage.
    file.seekp(6 * 4096);
    const std::string garbage(4096, '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  StartSim();
  const QString db = QString::fromStdString(db_);
  const QString png = dir_.filePath("line.png");
  // Reading, plotting and recording reach the file in different ways, but all three must stop with
  // the same message and code 2.
  for (const QStringList& command :
       {QStringList{"history", "--db", db},
        QStringList{"history", "plot", "--db", db, "--out", png},
        QStringList{"watch", "--record", "--count", "1", "--db", db}}) {
    const Result r = Run(command);
    EXPECT_EQ(r.code, 2) << command.join(' ').toStdString() << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, db_ + ": it is damaged")) << r.err;
  }
  // The watch is among these commands: it checks its database before it asks the modem for
  // anything.
  EXPECT_EQ(Requests(), 0u);
  EXPECT_FALSE(QFile::exists(png));
}

// Two modems recorded into one file; the second one retrains once (the
// line "Idle" with its counters at zero, then back up counting from zero).
void RecordTwoModems(const std::string& db) {
  using namespace catalogue;
  // Two modems, 20 readings each, taken alternately and one millisecond apart, so the file holds
  // them mixed and a reader has to separate them.
  HistoryStore store(db, HistoryStore::Access::kWrite);
  std::vector<Reading> readings;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t t = 1714564800000 + i * 3000;
    readings.push_back(testing_readings::Online(t, i));
    // The second modem's step is 100 to 109 before the retrain and 0 to 7 after it, from i = 12
    // on. At i = 10 and 11 the argument is negative, but the status and the counters are set to 0
    // just below.
    Reading other = testing_readings::Online(t + 1, i < 10 ? 100 + i : i - 12);
    other.device.mac = "025142460002";
    if (i == 10 || i == 11) {
      testing_readings::Set(other, kIdAdslLinkStatus, 0);
      for (const DeltaField& d : DeltaFields()) testing_readings::Set(other, d.id, 0);
    }
    readings.push_back(other);
  }
  store.Record(readings);
}

// Splits text into rows and cells for the checks. A quote switches the quoted state and is
// dropped, and a comma inside quotes belongs to the cell: a,"b,c",d gives three cells, the second
// b,c. Rows are split first, so a cell must not contain a line break.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (const char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += c;
      }
    }
    // The last cell has no comma after it and is added here, also when it is empty, so each row
    // keeps its full number of cells.
    cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

TEST_F(QbxctlCommands, HistoryOfTwoModemsIsOneSeriesEachWithItsResyncAndDeltas) {
  RecordTwoModems(db_);
  const QString db = QString::fromStdString(db_);
  const Result modems = Run({"history", "--list-modems", "--db", db, "--format", "csv"});
  ASSERT_EQ(modems.code, 0) << modems.err;
  // Each modem has its own count and first time; the second starts one millisecond later, as
  // recorded.
  EXPECT_TRUE(Contains(modems.out, "025142460001,20,2024-05-01T12:00:00.000Z,")) << modems.out;
  EXPECT_TRUE(Contains(modems.out, "025142460002,20,2024-05-01T12:00:00.001Z,")) << modems.out;

  const Result csv = Run({"history", "--db", db, "--format", "csv"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  const auto rows = CsvRows(csv.out);
  // One header row and 2 x 20 readings.
  ASSERT_EQ(rows.size(), 41u);
  // Finds a column by its heading, so the checks below do not depend on the order of the columns.
  const auto column = [&rows](const std::string& name) {
    const auto at = std::find(rows[0].begin(), rows[0].end(), name);
    EXPECT_NE(at, rows[0].end()) << name;
    return static_cast<std::size_t>(at - rows[0].begin());
  };
  const std::size_t mac = column("Mac Address");
  const std::size_t resync = column("resync");
  const std::size_t crc_delta = column("ADSL CRC delta");
  std::vector<std::string> macs;
  int resyncs = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Adds a MAC only when it differs from the row before. Readings in the mixed order of the file
    // would give a long alternating list; grouped by modem they give two entries.
    if (macs.empty() || macs.back() != rows[i][mac]) macs.push_back(rows[i][mac]);
    if (rows[i][resync] == "1") {
      ++resyncs;
      EXPECT_EQ(rows[i][mac], "025142460002");
    }
    // The second modem's counters fall to zero when it retrains. A plain difference would be
    // negative there, so this fails if the fall is shown as a delta.
    if (!rows[i][crc_delta].empty()) {
      EXPECT_GE(std::stoll(rows[i][crc_delta]), 0) << i;
    }
  }
  // Each modem once, whole: never a mixture.
  EXPECT_EQ(macs, (std::vector<std::string>{"025142460001", "025142460002"}));
  EXPECT_EQ(resyncs, 1);

  // The MAC is typed with colons although the file holds bare digits: both forms name the same
  // modem.
  const Result one = Run({"history", "--db", db, "--mac", "02:51:42:46:00:02", "--format", "json"});
  ASSERT_EQ(one.code, 0) << one.err;
  std::istringstream lines(one.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const QJsonObject json = JsonObjectOf(line);
    EXPECT_EQ(json["Mac Address"].toString(), "025142460002");
    EXPECT_TRUE(json["deltas"].isObject());
    // Counted from 0, readings 10 and 11 are the idle ones and 12 is the first with the line up
    // again. The mark belongs there, once, and not on the idle readings.
    EXPECT_EQ(json["resync"].toBool(), count == 12) << line;
  }
  EXPECT_EQ(count, 20);
  const Result text = Run({"history", "--db", db, "--mac", "025142460002"});
  EXPECT_TRUE(Contains(text.out, "resync   the line retrained")) << text.out;

  const QString png = dir_.filePath("line.png");
  const Result plot = Run({"history", "plot", "--db", db, "--out", png});
  ASSERT_EQ(plot.code, 0) << plot.err;
  // With two modems in the file the given name is not used as it stands. Each modem gets a picture
  // of its own, with the MAC added before the ending.
  EXPECT_FALSE(QFile::exists(png));
  EXPECT_EQ(QImage(dir_.filePath("line-025142460001.png")).size(), QSize(1200, 1000));
  EXPECT_EQ(QImage(dir_.filePath("line-025142460002.png")).size(), QSize(1200, 1000));
}

TEST_F(QbxctlCommands, HistoryPruneRemovesTheOldReadingsOnly) {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  {
    HistoryStore store(db_, HistoryStore::Access::kWrite);
    std::vector<Reading> readings;
    for (int day = 0; day < 120; ++day) {
      // A minute inside each day, so that day 90 is just young enough.
      readings.push_back(testing_readings::Online(now - day * 86400000LL + 60000, day));
    }
    store.Record(readings);
  }
  const QString db = QString::fromStdString(db_);
  const Result r = Run({"history", "prune", "--older-than", "90d", "--db", db});
  ASSERT_EQ(r.code, 0) << r.err;
  // Day 90 is one minute short of 90 days old and stays. Days 91 to 119 are older, which makes 29
  // removed and days 0 to 90, 91 readings, kept.
  EXPECT_TRUE(Contains(r.err, "Removed 29 reading(s)")) << r.err;
  const HistoryStore store(db_, HistoryStore::Access::kRead);
  EXPECT_EQ(store.Range(INT64_MIN, INT64_MAX).count, 91);
  // Without --older-than there is no default age: the command is refused instead of guessing what
  // to delete.
  EXPECT_EQ(Run({"history", "prune", "--db", db}).code, 2);
}

TEST_F(QbxctlCommands, AnOfflineReadingSaysWhyInPlainWords) {
  // No simulator runs here. With the MAC given the get itself goes unanswered and the reason is
  // "time-out"; the second command has to search first and reports that no device answered. The
  // watch still ends with 0, as an offline reading is a result and not a failure.
  const Result r = Run({"watch", "--count", "1", "--mac", "025142460001", "--timeout-ms", "100",
                        "--format", "json", "--record", "--db", QString::fromStdString(db_)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonObjectOf(r.out)["error"].toString(), "time-out") << r.out;
  const Result nobody = Run({"watch", "--count", "1", "--wait-ms", "100", "--format", "json"});
  EXPECT_EQ(JsonObjectOf(nobody.out)["error"].toString(), "no device answered") << nobody.out;
  // The reason was stored with the reading, so the history can show it later in the same words.
  const Result history = Run({"history", "--db", QString::fromStdString(db_)});
  EXPECT_TRUE(Contains(history.out, "offline  time-out")) << history.out;
}

TEST_F(QbxctlCommands, MetricsOfAnOfflineModemAreUpZeroWithTheFailuresCode) {
  const Result r = Run({"metrics", "--mac", "025142460001", "--timeout-ms", "100"});
  // Unlike a failed status, this writes its output as well as giving code 4: the figures must say
  // that the modem is down, and the code tells a script the same.
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(Contains(r.out, "qbx_up{mac=\"025142460001\"} 0\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "qbx_scrape_error{mac=\"025142460001\",reason=\"timeout\"} 1\n"))
      << r.out;
  StartSim();
  const Result up = Run({"metrics"});
  EXPECT_EQ(up.code, 0);
  EXPECT_TRUE(
      Contains(up.out, "qbx_line_rate_bits_per_second{mac=\"025142460001\",direction=\"down\"} "))
      << up.out;
  // Has the whole text checked as Prometheus metrics, beyond the single lines looked for above.
  const testing_promtool::Verdict verdict = testing_promtool::CheckMetrics(up.out);
  EXPECT_TRUE(verdict.passed) << verdict.output << "\n" << up.out;
  // By MAC the module name and address are not known: left out, not empty.
  const Result by_mac = Run({"metrics", "--mac", "02:51:42:46:00:01"});
  EXPECT_EQ(by_mac.code, 0) << by_mac.err;
  EXPECT_FALSE(Contains(by_mac.out, "=\"\"")) << by_mac.out;
}

// A file that cannot be opened gives an empty text, so the search for a metric in it fails with a
// clear message.
std::string ReadWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// The textfile replaces the last figures whole, also by qbx_up 0 when the
// modem falls silent, and leaves nothing else in the directory.
TEST_F(QbxctlCommands, MetricsTextfileIsReplacedWholeAlsoWhenTheModemIsSilent) {
  // The file is named after the modem's MAC, so several modems can share one directory. With
  // --textfile nothing goes to standard output.
  StartSim();
  const QString dir = dir_.filePath("textfile");
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString file = dir + "/qbx-025142460001.prom";
  const Result up = Run({"metrics", "--textfile", dir, "--mac", "025142460001"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "");
  const std::string first = ReadWhole(file);
  EXPECT_TRUE(Contains(first, "qbx_up{mac=\"025142460001\"} 1\n")) << first;
  EXPECT_TRUE(Contains(first, "qbx_crc_errors_total{mac=\"025142460001\"}")) << first;
  struct stat info {};
  ASSERT_EQ(::stat(file.toLocal8Bit().constData(), &info), 0);
  // Others must be able to read the file, since the program that collects it may run as another
  // user.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  sim_.reset();
  const Result down =
      Run({"metrics", "--textfile", dir, "--mac", "025142460001", "--timeout-ms", "100"});
  EXPECT_EQ(down.code, 4);
  const std::string second = ReadWhole(file);
  EXPECT_TRUE(Contains(second, "qbx_up{mac=\"025142460001\"} 0\n")) << second;
  // The old counters are gone and not repeated: figures left over from the last good run would
  // look current.
  EXPECT_FALSE(Contains(second, "qbx_crc_errors_total")) << second;
  // Hidden files are listed too, so a temporary file left behind under a dotted name would be
  // noticed.
  EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"qbx-025142460001.prom"});

  // The file's name needs the MAC even when the modem is silent, so it cannot wait for a discovery
  // to supply it.
  const Result no_mac = Run({"metrics", "--textfile", dir});
  EXPECT_EQ(no_mac.code, 2);
  EXPECT_TRUE(Contains(no_mac.err, "--textfile needs --mac")) << no_mac.err;
  // The modem is silent here as well, but the directory that is not there decides the result: code
  // 2, not 4.
  const Result no_dir = Run(
      {"metrics", "--textfile", dir + "/missing", "--mac", "025142460001", "--timeout-ms", "100"});
  EXPECT_EQ(no_dir.code, 2);
  EXPECT_TRUE(Contains(no_dir.err, "missing")) << no_dir.err;
}

}  // namespace
