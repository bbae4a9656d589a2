#include "platform/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kOverrides[] = {"QBX_DEVICE_PASSWORD",      "QBX_WEB_ADDRESS",
                                  "QBX_DESTINATION_ADDRESS",  "QBX_EXAMPLE_USER_NAME",
                                  "QBX_PLACEHOLDER_PASSWORD", Settings::kFileVariable};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kOverrides) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kOverrides) unsetenv(name);
  }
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
  std::vector<std::string> problems_;
};

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kWorldReadable =
    kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther;

TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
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
  s = Settings::Load(path, &problems_);
  EXPECT_EQ(s.device_password, "fromenv");
  EXPECT_EQ(s.web_address, "http://192.168.7.1");
  EXPECT_EQ(s.example_user_name, "");
  EXPECT_EQ(s.destination_address, "127.0.0.1");
  EXPECT_TRUE(problems_.empty());
}

TEST_F(SettingsTest, PasswordInAFileOthersCanReadIsIgnoredWithoutShowingIt) {
  const std::string path =
      WriteFile("[device]\npassword=s3cret\nweb_address=http://10.0.0.138\n", kWorldReadable);
  const Settings s = Settings::Load(path, &problems_);
  EXPECT_EQ(s.device_password, "pelto");
  EXPECT_EQ(s.web_address, "http://10.0.0.138");  // the rest of the file still counts
  ASSERT_EQ(problems_.size(), 1u);
  EXPECT_NE(problems_[0].find(path), std::string::npos);
  EXPECT_EQ(problems_[0].find("s3cret"), std::string::npos);
}

TEST_F(SettingsTest, UnusableDestinationFallsBackToTheBroadcast) {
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
  EXPECT_NE(Settings::DefaultPath().find("velmora/qbxdiag.conf"), std::string::npos);
}

}  // namespace
