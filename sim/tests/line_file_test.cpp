// The line file's one line: what qbxsim writes is what the lab's readers
// (the driver's host, the shaper) take, and nothing else is taken.

#include "sim/line_file.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qbxsim {
namespace {

TEST(LineFile, TextIsTheAgreedLineAndReadsBack) {
  LineFileState up{true, 8128000, 832000, {0x02, 0x51, 0x42, 0x46, 0x00, 0x01}};
  EXPECT_EQ(LineFileText(up), "line=up down_bps=8128000 up_bps=832000 mac=02:51:42:46:00:01\n");
  LineFileState down{false, 0, 0, {0x02, 0x51, 0x42, 0x46, 0x0a, 0xff}};
  EXPECT_EQ(LineFileText(down), "line=down down_bps=0 up_bps=0 mac=02:51:42:46:0a:ff\n");
  for (const LineFileState& state : {up, down}) {
    EXPECT_EQ(ParseLineFileText(LineFileText(state)), state);
  }
}

TEST(LineFile, MalformedLinesAreRefused) {
  const char* bad[] = {
      "",
      "line=up\n",
      "line=sideways down_bps=1 up_bps=1 mac=02:51:42:46:00:01\n",
      "line=up down_bps=x up_bps=1 mac=02:51:42:46:00:01\n",
      "line=up down_bps=1 up_bps=1 mac=02:51:42:46:00\n",
      "line=up down_bps=1 up_bps=1 mac=02:51:42:46:00:01 extra\n",
      "line=up down_bps=1 up_bps=1 mac=02:51:42:46:00:01\nline=down\n",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseLineFileText(text).has_value()) << text;
  }
}

TEST(LineFile, WriteReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("line").toStdString();
  std::string error;
  const LineFileState first{false, 0, 0, {2, 0x51, 0x42, 0x46, 0, 1}};
  const LineFileState second{true, 1000, 500, {2, 0x51, 0x42, 0x46, 0, 1}};
  ASSERT_TRUE(WriteLineFile(path, first, &error)) << error;
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0644u);  // readers run as other users
  ASSERT_TRUE(WriteLineFile(path, second, &error)) << error;
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new inode: the rename a watcher of the folder sees, never a rewrite.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(ParseLineFileText(text.str()), second);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

  EXPECT_FALSE(WriteLineFile(dir.filePath("missing/line").toStdString(), first, &error));
  EXPECT_NE(error.find("missing/line"), std::string::npos) << error;
}

}  // namespace
}  // namespace qbxsim
