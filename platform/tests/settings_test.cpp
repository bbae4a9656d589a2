/*
 * Checks how Settings::Load combines built-in defaults, a configuration file and environment
 * variables: a file value replaces a default, and an environment value replaces both. The fixture
 * gives each test a fresh temporary directory and a cleared environment; a test then writes a file
 * with chosen permissions, loads it and compares the values and the reported problems. Other tests
 * cover files that must not be read as settings at all, values that are refused one by one, and
 * the choice of the file's path.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"

namespace {

// The variables cleared around each test. A variable that a test sets has to be listed here too,
// or it would stay set for the tests that run later in the same process.
const char* const kOverrides[] = {
    "QBX_DEVICE_PASSWORD",      "QBX_WEB_ADDRESS",           "QBX_DESTINATION_ADDRESS",
    "QBX_EXAMPLE_USER_NAME",    "QBX_PLACEHOLDER_PASSWORD",  Settings::kFileVariable,
    "QBX_HISTORY_MAX_AGE_DAYS", "QBX_HISTORY_MAX_MEGABYTES", "QBX_HISTORY_RECORD"};

class SettingsTest : public ::testing::Test {
 protected:
  // Cleared beforehand as well, because the shell that starts the tests may have exported one of
  // these, and it would override the file and default values expected below.
  void SetUp() override {
    for (const char* name : kOverrides) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kOverrides) unsetenv(name);
  }
  // The permissions are set explicitly after the file is closed, so the process umask does not
  // decide the mode that Load sees.
  std::string WriteFile(const QByteArray& text, QFileDevice::Permissions permissions) {
    const QString path = QDir(dir_.path()).filePath("qbxdiag.conf");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    EXPECT_TRUE(file.setPermissions(permissions));
    return path.toStdString();
  }

  QTemporaryDir dir_;
  // Tests that load in a loop clear this before each case, so that a size check counts the
  // problems of one Load.
  std::vector<std::string> problems_;
};

// Equals mode 0600, under which Load takes the password and the destination from the file.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
  // Nothing creates none.conf in the fresh directory. An absent file is a normal state, so the
  // last check of this test expects no problem to be reported.
  const Settings s =
      Settings::Load(QDir(dir_.path()).filePath("none.conf").toStdString(), &problems_);
  EXPECT_EQ(s.device_password, "pelto");
  EXPECT_EQ(s.web_address, "http://192.168.1.1");
  EXPECT_EQ(s.destination_address, "255.255.255.255");
  EXPECT_EQ(s.placeholder_password.size(), 3u);
  EXPECT_FALSE(s.example_user_name.empty());
  EXPECT_TRUE(problems_.empty());
}

TEST_F(SettingsTest, FileValuesThenEnvironmentOverrides) {
  const std::string path = WriteFile(
      "[device]\npassword=s3cret\nweb_address=http://10.0.0.138\ndestination=127.0.0.1\n"
      "[prompt]\nexample_user_name=alice@example.net\nplaceholder_password=abc\n",
      kOwnerOnly);
  Settings s = Settings::Load(path, &problems_);
  EXPECT_EQ(s.device_password, "s3cret");
  EXPECT_EQ(s.web_address, "http://10.0.0.138");
  EXPECT_EQ(s.destination_address, "127.0.0.1");
  EXPECT_EQ(s.example_user_name, "alice@example.net");
  EXPECT_EQ(s.placeholder_password, "abc");

  setenv("QBX_DEVICE_PASSWORD", "fromenv", 1);
  setenv("QBX_WEB_ADDRESS", "http://192.168.7.1", 1);
  setenv("QBX_EXAMPLE_USER_NAME", "", 1);  // an empty override is still an override
  // The same file is loaded again: the three variables set above replace its values, while the
  // destination, which has no override, still comes from the file.
  s = Settings::Load(path, &problems_);
  EXPECT_EQ(s.device_password, "fromenv");
  EXPECT_EQ(s.web_address, "http://192.168.7.1");
  EXPECT_EQ(s.example_user_name, "");
  EXPECT_EQ(s.destination_address, "127.0.0.1");
  EXPECT_TRUE(problems_.empty());
}

TEST_F(SettingsTest, TheHistoryBoundAndRecordingFromFileThenEnvironment) {
  Settings s = Settings::Load(QDir(dir_.path()).filePath("none.conf").toStdString(), &problems_);
  EXPECT_EQ(s.history_max_age_days, 400);
  EXPECT_EQ(s.history_max_megabytes, 500);
  EXPECT_TRUE(s.history_record);
  // One refused value does not spoil its neighbours: 90 days and record=false are taken, while the
  // size falls back to 500.
  const std::string path =
      WriteFile("[history]\nmax_age_days=90\nmax_megabytes=0\nrecord=false\n", kOwnerOnly);
  s = Settings::Load(path, &problems_);
  EXPECT_EQ(s.history_max_age_days, 90);
  EXPECT_EQ(s.history_max_megabytes, 500);  // 0 is no bound: refused, with a message
  EXPECT_FALSE(s.history_record);
  ASSERT_EQ(problems_.size(), 1u);
  EXPECT_NE(problems_[0].find("max_megabytes"), std::string::npos) << problems_[0];
  // The environment's 20 takes the place of the file's refused 0, and "1" counts as true against
  // the file's record=false.
  setenv("QBX_HISTORY_MAX_MEGABYTES", "20", 1);
  setenv("QBX_HISTORY_RECORD", "1", 1);
  s = Settings::Load(path, &problems_);
  EXPECT_EQ(s.history_max_megabytes, 20);
  EXPECT_TRUE(s.history_record);
}

// Whoever can read the file learns the password; whoever can write it can
// replace the password or send the requests, and their digests, to a host of
// their own. Only what its owner alone controls is taken.
TEST_F(SettingsTest, PasswordAndDestinationOnlyFromAFileNobodyElseCanReadOrWrite) {
  struct Case {
    mode_t mode;
    bool password_taken;
    bool destination_taken;
  };
  // Read permission for group or others costs the file its password (0640, 0604). Write permission
  // for them costs it the destination as well (0620, 0602).
  const Case cases[] = {
      {0600, true, true},   {0400, true, true},   {0640, false, true},  {0604, false, true},
      {0620, false, false}, {0602, false, false}, {0622, false, false}, {0666, false, false},
  };
  for (const Case& c : cases) {
    problems_.clear();
    const std::string path = WriteFile(
        "[device]\npassword=s3cret\nweb_address=http://10.0.0.138\ndestination=10.9.9.9\n",
        kOwnerOnly);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const Settings s = Settings::Load(path, &problems_);
    // The mode appears in decimal in failure messages: 0640 is shown as 416.
    const std::string mode = std::to_string(c.mode);
    EXPECT_EQ(s.device_password, c.password_taken ? "s3cret" : "pelto") << mode;
    EXPECT_EQ(s.destination_address, c.destination_taken ? "10.9.9.9" : "255.255.255.255") << mode;
    EXPECT_EQ(s.web_address, "http://10.0.0.138") << mode;  // the rest of the file still counts
    // One problem is expected per file even when both values are dropped. No case loses the
    // destination without the password, so password_taken alone decides the count.
    ASSERT_EQ(problems_.size(), c.password_taken ? 0u : 1u) << mode;
    if (!problems_.empty()) {
      EXPECT_NE(problems_[0].find(path), std::string::npos) << mode;
      // The problem must name the file without repeating the password it holds.
      EXPECT_EQ(problems_[0].find("s3cret"), std::string::npos) << mode;
    }
  }
}

// A settings path that leads to a FIFO, a device or a huge file gives the
// defaults at once, with a problem that names the file.
TEST_F(SettingsTest, AnythingButASmallRegularFileGivesTheDefaults) {
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // without end.
  const std::string fifo = QDir(dir_.path()).filePath("fifo.conf").toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reached through a symbolic link, /dev/zero has no end of file, so reading it to the end would
  // not finish.
  const std::string device = QDir(dir_.path()).filePath("zero.conf").toStdString();
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  // The filler alone is kMaxFileBytes long, so the two lines before it push the file over the
  // limit. The address in them must be ignored too, not picked up from the start of the file.
  const std::string large = WriteFile(
      "[device]\nweb_address=http://10.0.0.138\n" + QByteArray(Settings::kMaxFileBytes, ';'),
      kOwnerOnly);
  for (const std::string& path : {fifo, device, large}) {
    // Load runs in a child with a time limit, so that a blocked read shows up as a failed outcome
    // instead of hanging the test run. Result 1 means that the defaults were not used, 2 that
    // there was not exactly one problem naming the path.
    const int outcome = testing_support::RunInChild(
        [&] {
          std::vector<std::string> problems;
          const Settings s = Settings::Load(path, &problems);
          if (s.web_address != Settings().web_address) return 1;
          if (problems.size() != 1 || problems[0].find(path) == std::string::npos) return 2;
          return 0;
        },
        /*limit_s=*/5);
    EXPECT_EQ(outcome, 0) << path;
  }
}

TEST_F(SettingsTest, UnusableDestinationFallsBackToTheBroadcast) {
  // Among these are a host name, an IPv6 address and an address with a number above 255; each must
  // give one problem and the default.
  for (const char* bad : {"modem.local", "::1", "300.1.1.1", ""}) {
    problems_.clear();
    setenv("QBX_DESTINATION_ADDRESS", bad, 1);
    const Settings s =
        Settings::Load(QDir(dir_.path()).filePath("none.conf").toStdString(), &problems_);
    EXPECT_EQ(s.destination_address, "255.255.255.255") << bad;
    EXPECT_EQ(problems_.size(), 1u) << bad;
  }
}

TEST_F(SettingsTest, EnvironmentNamesTheFile) {
  setenv(Settings::kFileVariable, "/tmp/elsewhere.conf", 1);
  EXPECT_EQ(Settings::DefaultPath(), "/tmp/elsewhere.conf");
  unsetenv(Settings::kFileVariable);
  // Only part of the path is compared, so the directories before it may differ between users.
  EXPECT_NE(Settings::DefaultPath().find("velmora/qbxdiag.conf"), std::string::npos);
}

}  // namespace
