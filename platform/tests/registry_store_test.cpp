/*
 * Checks a store that keeps 32-bit values as "name"=dword:hex lines of a text file. The tests use
 * real files in a temporary folder: they lay out a key file, read or write through a
 * RegistryStore, then look at the file itself or read it back through another store. Steps that
 * change the user, limit file sizes or might block run in a forked child, which hands its verdict
 * back as an exit code for the parent to check. The ownership test has to start as root.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"

namespace {

// Each test gets a folder of its own, removed with its files when the fixture is destroyed.
// MakeKey uses one file name, so a second call in a test overwrites the first key.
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
  // Digits are hexadecimal and may be fewer than eight: 2a is 2 * 16 + 10 = 42. They fill a 32-bit
  // pattern, so ffffffff is -1, while 100000000 needs 33 bits. The name must stand in quotes and
  // match whole; a quoted value is a string, not a number.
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
  // The name matches whatever its case, and the line keeps its place but takes the caller's
  // spelling. -1 is stored as ffffffff.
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
  // Hidden files are listed too, since the name of a temporary file may begin with a dot.
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"key.reg"});
}

// An installer may link the key to a file elsewhere: a write changes that
// file and leaves the link in place.
TEST_F(RegistryStoreTest, AWriteThroughALinkChangesTheFileItLeadsTo) {
  const std::string target = MakeKey("\"PPPPWDChanged\"=dword:00000000\n");
  const std::string link = PathOf("link.reg");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(RegistryStore(link).WriteInt32("PPPPWDChanged", 1));
  // lstat looks at the link itself; stat would follow it and could not tell a kept link from a
  // file put in its place.
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(RegistryStore(target).ReadInt32("PPPPWDChanged"), 1);
}

TEST_F(RegistryStoreTest, EnvironmentNamesTheFile) {
  const std::string path = MakeKey("\"BrandNo\"=dword:00000005\n");
  ASSERT_EQ(setenv(RegistryStore::kPathVariable, path.c_str(), 1), 0);
  EXPECT_EQ(RegistryStore::FromEnvironment().Path(), path);
  EXPECT_EQ(RegistryStore::FromEnvironment().ReadInt32("BrandNo"), 5);
  // The environment belongs to the whole process: removing the variable lets the default path show
  // and leaves nothing behind for later tests.
  ASSERT_EQ(unsetenv(RegistryStore::kPathVariable), 0);
  EXPECT_EQ(RegistryStore::FromEnvironment().Path(), RegistryStore::kDefaultPath);
}

// The folder of the key is the installer's; a user may be allowed to write
// the key file but not to make files beside it. Whoever writes, the key
// keeps its owner and mode.
TEST_F(RegistryStoreTest, WritesLandAndKeepOwnerAndModeWhoeverWritesWhateverTheFolderAllows) {
  using testing_support::kNobodyGid;
  using testing_support::kNobodyUid;
  struct Case {
    const char* what;
    bool as_nobody;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Case cases[] = {
      {"user's own key, folder not theirs", true, kNobodyUid, kNobodyGid, 0640},
      {"root's key open to all, folder not theirs", true, 0, 0, 0666},
      {"root writes a user's key", false, kNobodyUid, kNobodyGid, 0604},
      {"root writes its own key", false, 0, 0, 0644},
  };
  // QTemporaryDir makes the folder for its owner alone. Mode 0755 lets the unprivileged user reach
  // the key in it, but not create files there.
  ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0755), 0);
  for (const Case& c : cases) {
    const std::string path = MakeKey("; key\n\"PPPPWDChanged\"=dword:00000000\n");
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // BecomeNobody cannot be undone, so it happens in the child and the parent stays root for the
    // next case. Exit code 2 is a refused change of user, 1 a lost write.
    const int written = testing_support::RunInChild([&] {
      if (c.as_nobody && !testing_support::BecomeNobody()) return 2;
      return RegistryStore(path).WriteInt32("PPPPWDChanged", 1) ? 0 : 1;
    });
    EXPECT_EQ(written, 0) << c.what;
    EXPECT_EQ(RegistryStore(path).ReadInt32("PPPPWDChanged"), 1) << c.what;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.owner) << c.what;
    EXPECT_EQ(info.st_gid, c.group) << c.what;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what;
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"key.reg"})
        << c.what;
  }
}

// A write the file-size limit cuts short: the old key must still be there,
// every line of it, rather than the first bytes of the new one.
TEST_F(RegistryStoreTest, AWriteFailingPartWayLeavesTheOldFileWhole) {
  QByteArray old_text = "\"PPPPWDChanged\"=dword:00000000\n";
  // The first line has 31 bytes and these have 24 each, so the key takes 31 + 8 * 24 = 223 bytes,
  // well above the 64 that the child may write.
  for (int i = 0; i < 8; ++i) old_text += "\"Value" + QByteArray::number(i) + "\"=dword:00000000\n";
  const std::string path = MakeKey(old_text);
  const int written = testing_support::RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process; with the
    // signal ignored the write fails with EFBIG instead, and the store has to cope.
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return RegistryStore(path).WriteInt32("PPPPWDChanged", 1) ? 0 : 1;
  });
  EXPECT_EQ(written, 1);
  EXPECT_EQ(Contents(path), old_text);
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"key.reg"});
}

// Whatever the path leads to, a read or write ends at once: a failed read,
// a lost write, and a problem that names the file.
TEST_F(RegistryStoreTest, AnythingButASmallRegularFileIsAKeyThatCannotBeOpened) {
  const std::string fifo = PathOf("fifo.reg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = PathOf("zero.reg");
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  const std::string folder = PathOf("folder.reg");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  const std::string large = PathOf("large.reg");
  {
    QFile file(QString::fromStdString(large));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray text;
    // Ends just past kMaxFileBytes. Every line is a valid BrandNo, so a store that took the first
    // part of the file would return a value and be caught.
    while (text.size() <= static_cast<qsizetype>(RegistryStore::kMaxFileBytes))
      text += "\"BrandNo\"=dword:00000001\n";
    file.write(text);
  }
  for (const std::string& path : {fifo, device, folder, large}) {
    // Opening a FIFO can wait for ever for its other end, and /dev/zero has no end to read to; the
    // alarm turns either into a result of -1.
    const int outcome = testing_support::RunInChild(
        [&] {
          RegistryStore store(path);
          std::vector<std::string> problems;
          store.SetProblemSink([&](const std::string& text) { problems.push_back(text); });
          if (store.ReadInt32("BrandNo").has_value()) return 1;
          if (store.WriteInt32("BrandNo", 1)) return 2;
          // One problem for the failed read and one for the lost write. Each must hold the path as
          // it was given, so for zero.reg the link's name, not just /dev/zero.
          if (problems.size() != 2) return 3;
          for (const std::string& problem : problems)
            if (problem.find(path) == std::string::npos) return 4;
          return 0;
        },
        /*limit_s=*/5);
    EXPECT_EQ(outcome, 0) << path;
  }
}

}  // namespace
