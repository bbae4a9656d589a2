// The stored configuration on disk: only a wholly valid state file is taken;
// anything else is refused with the file and the field named, so a modem
// never starts with a silently emptied configuration.

#include "sim/config_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/testing/child_process.h"

namespace qbxsim {
namespace {

// Runs ConfigStore against real files in a temporary folder: a test writes JSON, loads it through
// a new store and checks what Find returns or what the error and warning name. Modem() makes the
// JSON for one modem with at most one field spoiled, so a refusal can be tied to that field. Cases
// that could hang or need another user run in a child process and report by exit code. The last
// test kills writers in the middle of their stores and checks what the next Load leaves in the
// folder.
constexpr const char* kMac = "025142460001";
constexpr std::size_t kLimitBytes = 64 * 1024;

// A valid configuration for one modem with `field` replaced by `value` (raw
// JSON text).
std::string Modem(const std::string& field = "", const std::string& value = "") {
  // Yields one "name": value pair, taking `value` when this is the chosen field. Modem("vpi",
  // "1.5") puts 1.5 in the first channel and leaves the rest normal; an empty or unknown field
  // name changes nothing. A JSON string must bring its own quotes.
  const auto pick = [&](const char* name, const char* normal) {
    return "\"" + std::string(name) + "\": " + (field == name ? value : std::string(normal));
  };
  std::string channels = "[";
  for (int i = 0; i < kChannelCount; ++i) {
    if (i > 0) channels += ", ";
    // Only the first channel goes through pick, so a spoiled channel field appears once; the field
    // "channels" replaces the whole array instead.
    channels += i == 0 ? "{" + pick("vpi", "0") + ", " + pick("vci", "35") + ", " +
                             pick("encapsulation", "1") + "}"
                       : "{\"vpi\": 0, \"vci\": 0, \"encapsulation\": 1}";
  }
  channels += "]";
  return "{" + pick("username", "\"carol\"") + ", " + pick("password", "\"secret\"") + ", " +
         pick("channels", channels.c_str()) + "}";
}

// Each test gets its own fixture and so its own empty folder, which is removed with everything in
// it when the test ends.
class ConfigStoreTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = QDir(dir_.path()).filePath(QString::fromStdString(name)).toStdString();
    QFile file(QString::fromStdString(path));
    // WriteOnly truncates, so a test may write the same name again and again without remains of a
    // longer earlier text.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), static_cast<qint64>(text.size()));
    file.close();
    // Sets the exact mode whatever the umask is; the mode matters because a file that others can
    // read loads with a warning.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  QTemporaryDir dir_;
};

TEST_F(ConfigStoreTest, AWhollyValidFileIsTaken) {
  ConfigStore store(
      Write("state.json", "{\"modems\": {\"" + std::string(kMac) + "\": " + Modem() + "}}"),
      kLimitBytes);
  std::string error, warning;
  ASSERT_TRUE(store.Load(&error, &warning)) << error;
  EXPECT_TRUE(warning.empty()) << warning;
  ASSERT_TRUE(store.Find(kMac).has_value());
  EXPECT_EQ(store.Find(kMac)->ppp_username, "carol");
  // The normal channel text, vpi 0, vci 35 and encapsulation 1, comes back as {0, 35,
  // kEncapsulationLlc}.
  EXPECT_EQ(store.Find(kMac)->channels[0], (AtmChannel{0, 35, kEncapsulationLlc}));
}

TEST_F(ConfigStoreTest, APartlyValidFileIsRefusedNamingTheFileAndTheField) {
  struct Case {
    std::string text;
    std::string field;  // must appear in the error
  };
  // Leaves two braces open, the outer object and "modems", which is why each case built on it ends
  // in "}}".
  const std::string head = "{\"modems\": {\"" + std::string(kMac) + "\": ";
  const Case cases[] = {
      {"[]", "top level"},
      {"{", "JSON"},
      {"{}", "modems"},
      {"{\"modems\": []}", "modems"},
      {"{\"modems\": {\"not-a-mac\": " + Modem() + "}}", "not-a-mac"},
      {head + "7}}", kMac},
      {head + Modem("username", "5") + "}}", "username"},
      {head + Modem("username", "\"" + std::string(65, 'u') + "\"") + "}}", "username"},
      {head + Modem("password", "\"a\\u0000b\"") + "}}", "password"},
      {head + Modem("username", "\"\\u20ac\"") + "}}", "username"},
      {head + Modem("password", "null") + "}}", "password"},
      {head + Modem("channels", "[]") + "}}", "channels"},
      {head + Modem("channels", "{}") + "}}", "channels"},
      {head + Modem("vpi", "\"1\"") + "}}", "vpi"},
      {head + Modem("vpi", "1.5") + "}}", "vpi"},
      {head + Modem("vci", "65536") + "}}", "vci"},
      {head + Modem("encapsulation", "3") + "}}", "encapsulation"},
  };
  for (const Case& c : cases) {
    const std::string path = Write("state.json", c.text);
    ConfigStore store(path, kLimitBytes);
    std::string error;
    EXPECT_FALSE(store.Load(&error)) << c.text;
    EXPECT_NE(error.find(path), std::string::npos) << c.text << " -> " << error;
    EXPECT_NE(error.find(c.field), std::string::npos) << c.text << " -> " << error;
    // That is Qt's text for a parse that succeeded. "[]" is valid JSON of the wrong shape, so an
    // error built from the parser's message alone would say this.
    EXPECT_EQ(error.find("no error occurred"), std::string::npos) << error;
  }
}

// A FIFO would block start-up for ever and /dev/zero would be read without
// end; both, and a file beyond the limit, are refused at once.
TEST_F(ConfigStoreTest, AnythingButASmallRegularFileIsRefusedAtOnce) {
  const std::string fifo = QDir(dir_.path()).filePath("fifo.json").toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A symbolic link with an ordinary name: the check has to look at what the link leads to, not at
  // the link.
  const std::string zero = QDir(dir_.path()).filePath("zero.json").toStdString();
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // Trailing spaces are valid JSON, so only the size, 14 + 65536 bytes, can be the reason for
  // refusing this file.
  const std::string large = Write("large.json", "{\"modems\": {}}" + std::string(kLimitBytes, ' '));
  for (const std::string& path : {fifo, zero, large, std::string("/dev/zero")}) {
    // In a child with a time limit, a read that blocks or never ends fails this case instead of
    // hanging the whole test run. The codes are 0 for refused with the path named, 1 for loaded, 2
    // for an error without the path.
    const int outcome = testing_support::RunInChild(
        [&] {
          ConfigStore store(path, kLimitBytes);
          std::string error;
          if (store.Load(&error)) return 1;
          return error.find(path) == std::string::npos ? 2 : 0;
        },
        /*limit_s=*/5);
    EXPECT_EQ(outcome, 0) << path;
  }
}

TEST_F(ConfigStoreTest, AFileOthersCanReadIsTakenWithAWarning) {
  const std::string path =
      Write("state.json", "{\"modems\": {\"" + std::string(kMac) + "\": " + Modem() + "}}", 0644);
  ConfigStore store(path, kLimitBytes);
  std::string error, warning;
  ASSERT_TRUE(store.Load(&error, &warning)) << error;
  EXPECT_NE(warning.find(path), std::string::npos) << warning;
  EXPECT_NE(warning.find("password"), std::string::npos) << warning;
}

TEST_F(ConfigStoreTest, AStoreThatCannotBeWrittenSaysSo) {
  ModemConfig config = ModemConfig::Factory();
  config.ppp_username = "dave";
  {
    const std::string path = QDir(dir_.path()).filePath("missing/state.json").toStdString();
    ConfigStore store(path, kLimitBytes);
    std::string error;
    EXPECT_FALSE(store.Put(kMac, config, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // A failed Put must not leave the configuration in memory either, or the modem would appear to
    // have stored it.
    EXPECT_FALSE(store.Find(kMac).has_value());
  }
  // A folder its user may not write, as that user.
  ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0755), 0);
  const std::string path = QDir(dir_.path()).filePath("state.json").toStdString();
  // Root ignores permission bits, so the child gives up its user first; doing that here would
  // affect the tests that follow. Code 3 means the change of user failed, 1 that the store
  // succeeded, 2 that the error lacks the path.
  const int outcome = testing_support::RunInChild([&] {
    if (!testing_support::BecomeNobody()) return 3;
    ConfigStore store(path, kLimitBytes);
    std::string error;
    if (store.Put(kMac, config, &error)) return 1;
    return error.find(path) == std::string::npos ? 2 : 0;
  });
  EXPECT_EQ(outcome, 0);
}

// The replacement files a store writes beside the state file are named
// <state file>.XXXXXX; they hold the PPP password as much as the file does.
int LeftoverCount(const QString& folder) {
  // Six question marks match exactly six characters, so "state.json.bak" is not counted.
  // "state.json.Folder" does fit the pattern but is left out because QDir::Files lists no folders.
  return static_cast<int>(
      QDir(folder)
          .entryList(QStringList{"state.json.??????"}, QDir::Files | QDir::Hidden | QDir::System)
          .size());
}

TEST_F(ConfigStoreTest, KillsDuringStoresLeaveNothingBehindOnceTheStoreIsLoadedAgain) {
  const std::string path = QDir(dir_.path()).filePath("state.json").toStdString();
  ModemConfig config = ModemConfig::Factory();
  config.ppp_username = "erin";
  config.ppp_password = "hunter2";
  // A complete file exists before the first kill, so the final Load has one to read even if no
  // child finishes a store.
  ASSERT_TRUE(ConfigStore(path, kLimitBytes).Put(kMac, config));
  std::mt19937 random(7);
  int seen_after_kills = 0;
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ConfigStore store(path, kLimitBytes);
      // Never returns, so the child cannot run on into the rest of the test; only SIGKILL ends it,
      // after 5 to 35 ms and with no chance to tidy up.
      for (;;) store.Put(kMac, config);
    }
    ::usleep(5000 + random() % 30000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only recorded for the failure message: whether a kill lands while a replacement file exists
    // is a matter of timing. The waitpid before it makes sure the writer is gone when the files
    // are counted.
    seen_after_kills = std::max(seen_after_kills, LeftoverCount(dir_.path()));
  }
  // Not ours: a different name, or a folder.
  Write("state.json.bak", "{}");
  ASSERT_TRUE(QDir(dir_.path()).mkdir("state.json.Folder"));

  // A new store, as after a restart; its Load has to remove the leftovers while sparing the two
  // names that only resemble them.
  ConfigStore store(path, kLimitBytes);
  std::string error;
  ASSERT_TRUE(store.Load(&error)) << error;
  EXPECT_EQ(LeftoverCount(dir_.path()), 0)
      << "leftovers after the kills (most at once): " << seen_after_kills;
  EXPECT_TRUE(QFile::exists(QDir(dir_.path()).filePath("state.json.bak")));
  EXPECT_TRUE(QDir(dir_.path()).exists("state.json.Folder"));
  // The state file itself must have come through all 20 kills whole, never half written.
  ASSERT_TRUE(store.Find(kMac).has_value());
  EXPECT_EQ(store.Find(kMac)->ppp_username, "erin");
}

}  // namespace
}  // namespace qbxsim
