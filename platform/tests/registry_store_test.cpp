#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  std::string PathOf(const char* name) const {
    return QDir(dir_.path()).filePath(QString::fromLatin1(name)).toStdString();
  }
  std::string MakeKey(const QByteArray& text) const {
    const std::string path = PathOf("key.reg");
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
  }
  static QByteArray Contents(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  QTemporaryDir dir_;
};

TEST_F(RegistryStoreTest, MissingKeyFailsReadsAndLosesWritesWithoutCreatingIt) {
  const std::string path = PathOf("absent.reg");
  RegistryStore store(path);
  EXPECT_FALSE(store.ReadInt32("PPPPWDChanged").has_value());
  EXPECT_FALSE(store.WriteInt32("PPPPWDChanged", 1));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
}

TEST_F(RegistryStoreTest, WrittenValuesReadBackIncludingNegativeOnes) {
  RegistryStore store(MakeKey("; HKEY_LOCAL_MACHINE\\Software\\Velmora\\QBX-460E\n"));
  for (const std::int32_t value : {1, 0, -1, 2147483647, -2147483647 - 1}) {
    ASSERT_TRUE(store.WriteInt32("PPPPWDChanged", value));
    EXPECT_EQ(store.ReadInt32("PPPPWDChanged"), value);
  }
  EXPECT_FALSE(store.ReadInt32("BrandNo").has_value());
}

TEST_F(RegistryStoreTest, ReadsValuesAnInstallerWrote) {
  struct Case {
    const char* line;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {"\"BrandNo\"=dword:00000001", 1},
      {"\"brandno\"=dword:00000001", 1},  // names ignore case
      {"  \"BrandNo\" = DWORD:2a  ", 42},
      {"\"BrandNo\"=dword:ffffffff", -1},
      {"\"BrandNo\"=dword:", std::nullopt},
      {"\"BrandNo\"=dword:100000000", std::nullopt},  // wider than 32 bits
      {"\"BrandNo\"=dword:xyz", std::nullopt},
      {"\"BrandNo\"=\"1\"", std::nullopt},
      {"BrandNo=dword:00000001", std::nullopt},
      {"\"BrandNumber\"=dword:00000001", std::nullopt},
  };
  for (const Case& c : cases) {
    RegistryStore store(MakeKey(QByteArray("; key\n") + c.line + "\n"));
    EXPECT_EQ(store.ReadInt32("BrandNo"), c.value) << c.line;
  }
}

TEST_F(RegistryStoreTest, WriteReplacesOnlyItsValueAndKeepsTheRest) {
  const std::string path = MakeKey(
      "; installer's key\n"
      "\"BrandNo\"=dword:00000001\n"
      "\"PPPPWDChanged\"=dword:00000000\n"
      "\"Vendor\"=\"Velmora\"\n");
  RegistryStore store(path);
  ASSERT_TRUE(store.WriteInt32("pppPWDchanged", -1));
  EXPECT_EQ(Contents(path),
            "; installer's key\n"
            "\"BrandNo\"=dword:00000001\n"
            "\"pppPWDchanged\"=dword:ffffffff\n"
            "\"Vendor\"=\"Velmora\"\n");
  ASSERT_TRUE(store.WriteInt32("NewValue", 7));
  EXPECT_TRUE(Contents(path).endsWith("\"Vendor\"=\"Velmora\"\n\"NewValue\"=dword:00000007\n"));
  EXPECT_EQ(store.ReadInt32("BrandNo"), 1);
}

TEST_F(RegistryStoreTest, WriteLeavesNoTemporaryFileBehind) {
  RegistryStore store(MakeKey(""));
  ASSERT_TRUE(store.WriteInt32("PPPPWDChanged", 1));
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"key.reg"});
}

TEST_F(RegistryStoreTest, EnvironmentNamesTheFile) {
  const std::string path = MakeKey("\"BrandNo\"=dword:00000005\n");
  ASSERT_EQ(setenv(RegistryStore::kPathVariable, path.c_str(), 1), 0);
  EXPECT_EQ(RegistryStore::FromEnvironment().Path(), path);
  EXPECT_EQ(RegistryStore::FromEnvironment().ReadInt32("BrandNo"), 5);
  ASSERT_EQ(unsetenv(RegistryStore::kPathVariable), 0);
  EXPECT_EQ(RegistryStore::FromEnvironment().Path(), RegistryStore::kDefaultPath);
}

}  // namespace
