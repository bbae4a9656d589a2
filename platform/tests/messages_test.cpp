// Message tables: built-in texts by code, raising, message files and the
// placeholder filling.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/messages.h"

namespace {

TEST(MessageTables, CodesSelectTheirBuiltInTexts) {
  ResetMessageTables();
  // The code carries the entry number: -1014 picks entry 14 here, and -8 picks entry 8 of the
  // common table below. The MVCP table has 25 entries, so -1024 is the last, and codes beyond it
  // or above zero get the unknown-error text.
  const std::vector<std::pair<int, std::string>> mvcp = {
      {0, "(QxMVCP) Ok!"},
      {-1001, "(QxMVCP) Fail to read MVCP variables from file([FILENAME])!"},
      {-1005, "(QxMVCP) Bad variable ID!"},
      {-1008, "(QxMVCP) Socket not ready!Please check if the network is ready."},
      {-1010, "(QxMVCP) Bad MAC address!"},
      {-1014, "(QxMVCP) Timeout!"},
      {-1024,
       "(QxMVCP) Bad type of the VCL controls to be the edits related with a MVCP "
       "variable's (partial) data!"},
      {-1025, "(QxMVCP) Unknown error!"},  // outside the table
      {2, "(QxMVCP) Unknown error!"},
  };
  for (const auto& [code, text] : mvcp) {
    EXPECT_EQ(MvcpMessage(code), text) << code;
  }
  const std::vector<std::pair<int, std::string>> common = {
      {0, "(QxCommon) Ok!"},
      {-1, "(QxCommon) Bad logic operand!"},
      {-8, "(QxCommon) Please enter a number between [MIN] and [MAX]!"},
      {-9,
       "(QxCommon) Please enter a delimited number string with delimiter '[DELIMITER]'.\n"
       "Here,the count of the number is less than [MAXCOUNT]!"},
      {-14, "(QxCommon) The source to dncrypt is not encrypted!"},
      {-18, "(QxCommon) Fail to read option data from file([FILENAME])!"},
      {-19, "(QxCommon) Unknown error!"},
  };
  for (const auto& [code, text] : common) {
    EXPECT_EQ(CommonMessage(code), text) << code;
  }
  // The request numbers 1, 5 and 3 stand for entries 0, 1 and 2 of the template table, in that
  // order; BlanksAroundATextStayAndLineEndsGo shows it by loading three lines.
  EXPECT_EQ(RequestTemplate(1), "Discover:[ERROR]Request:[VARLIST].Receive at [TIME].");
  EXPECT_EQ(RequestTemplate(5), "Get:[ERROR]Request:[VARLIST].Receive at [TIME].");
  EXPECT_EQ(RequestTemplate(3), "Set:[ERROR]Request:[VARLIST].Receive at [TIME].");
}

TEST(MessageTables, RaisingCarriesTextAndCode) {
  ResetMessageTables();
  try {
    RaiseMvcpError(-1013);
  } catch (const Exception& e) {
    EXPECT_EQ(e.HelpContext(), -1013);
    EXPECT_EQ(e.Message(), "(QxMVCP) Bad packet!");
    EXPECT_STREQ(e.what(), "(QxMVCP) Bad packet!");
  }
  try {
    RaiseCommonError(-2);
  } catch (const Exception& e) {
    EXPECT_EQ(e.HelpContext(), -2);
    EXPECT_EQ(e.Message(), "(QxCommon) Bad format specifier of edit's constraint!");
  }
}

// The message tables are shared by the whole test binary, so they are reset before and after each
// test; a table left loaded would change what later tests see. Each test writes a file named after
// itself in the temporary folder, and TearDown removes it even when a fatal assertion ended the
// test early.
class MessageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMessageTables();
    path_ = std::filesystem::temp_directory_path() /
            ("qbx_messages_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    ResetMessageTables();
  }
  void Write(const std::string& content) {
    // Binary mode keeps the line ends as given. Opening truncates, so a second Write in a test
    // replaces the file, and the stream closes on return, before a loader opens the path.
    std::ofstream out(path_, std::ios::binary);
    out << content;
  }
  // The text of entry i, "m<i>". Appended piece by piece: GCC 12's -O3
  // sees "m" + std::to_string(i) as a memcpy that may overlap
  // (-Werror=restrict, a false positive), which breaks Release builds.
  static std::string Entry(int i) {
    std::string text(1, 'm');
    text += std::to_string(i);
    return text;
  }
  // The 25 MVCP texts as "m0".."m24", one a line.
  static std::string MvcpLines(int count, const char* eol = "\n") {
    std::string content;
    for (int i = 0; i < count; ++i) {
      content += Entry(i);
      content += eol;
    }
    return content;
  }
  std::filesystem::path path_;
};

TEST_F(MessageFile, RewordedTimeoutReachesEveryTimeout) {
  // Lines m0 to m13 fill entries 0 to 13, which puts the reworded text at entry 14, the one that
  // code -1014 picks. The loop then brings the file to the full 25 lines.
  std::string content = MvcpLines(14);
  content += "The modem did not answer in time.\n";
  for (int i = 15; i < 25; ++i) content += Entry(i) + "\n";
  Write(content);
  ASSERT_TRUE(LoadMessageFile(MessageTable::kMvcp, path_.string()));
  EXPECT_EQ(MvcpMessage(-1014), "The modem did not answer in time.");
  EXPECT_EQ(MvcpMessage(0), "m0");
  EXPECT_EQ(MvcpMessage(-1024), "m24");
  // Raising must look the text up in the loaded table, as MvcpMessage does, so that the new
  // wording reaches the user either way.
  try {
    RaiseMvcpError(-1014);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The modem did not answer in time.");
  }
  // The other tables keep their texts.
  EXPECT_EQ(CommonMessage(-1), "(QxCommon) Bad logic operand!");
}

TEST_F(MessageFile, BlankLinesDoNotCount) {
  // Empty lines, lines of spaces or tabs and a lone \r\n take no entry. What remains is 5 + 20 =
  // 25 texts: m0 to m4 in entries 0 to 4, then m0 to m19 in entries 5 to 24, so -1024 reads m19.
  Write("\n   \n" + MvcpLines(5) + "\t\n\r\n" + MvcpLines(20).substr(0));
  ASSERT_TRUE(LoadMessageFile(MessageTable::kMvcp, path_.string()));
  EXPECT_EQ(MvcpMessage(0), "m0");
  EXPECT_EQ(MvcpMessage(-1005), "m0");  // the second run of lines starts at entry 5
  EXPECT_EQ(MvcpMessage(-1024), "m19");
}

TEST_F(MessageFile, BlanksAroundATextStayAndLineEndsGo) {
  Write("  Get: [ERROR] \r\nSet\r\n\tDiscover\t\n");
  ASSERT_TRUE(LoadMessageFile(MessageTable::kRequestTemplates, path_.string()));
  EXPECT_EQ(RequestTemplate(1), "  Get: [ERROR] ");
  EXPECT_EQ(RequestTemplate(5), "Set");
  EXPECT_EQ(RequestTemplate(3), "\tDiscover\t");
}

TEST_F(MessageFile, ShortFileNeverReadsBeyondItsEntries) {
  // 25 lines with one blank: 24 entries, later ones move up by one, and
  // the missing last entry shows its built-in text.
  std::string content;
  for (int i = 0; i < 25; ++i) content += (i == 3 ? std::string("   ") : Entry(i)) + "\n";
  Write(content);
  ASSERT_TRUE(LoadMessageFile(MessageTable::kMvcp, path_.string()));
  EXPECT_EQ(MvcpMessage(-1002), "m2");
  EXPECT_EQ(MvcpMessage(-1003), "m4");
  EXPECT_EQ(MvcpMessage(-1023), "m24");
  EXPECT_EQ(MvcpMessage(-1024),
            "(QxMVCP) Bad type of the VCL controls to be the edits related with a MVCP "
            "variable's (partial) data!");
  EXPECT_EQ(MessageText(MessageTable::kMvcp, 24), MvcpMessage(-1024));
}

TEST_F(MessageFile, LastLineWithoutLineEndCounts) {
  Write("a\nb");
  ASSERT_TRUE(LoadMessageFile(MessageTable::kCommon, path_.string()));
  EXPECT_EQ(CommonMessage(0), "a");
  EXPECT_EQ(CommonMessage(-1), "b");
  EXPECT_EQ(CommonMessage(-2), "(QxCommon) Bad format specifier of edit's constraint!");
}

TEST_F(MessageFile, LongLinesBecomeSeveralEntries) {
  // An entry holds at most 1023 characters, and the rest of the line carries on in the next entry.
  // These 1033 characters fill entries 0 and 1, so the second line of the file moves to entry 2:
  // one overlong line shifts those that follow.
  Write(std::string(1023, 'a') + std::string(10, 'b') + "\nnext\n");
  ASSERT_TRUE(LoadMessageFile(MessageTable::kCommon, path_.string()));
  EXPECT_EQ(CommonMessage(0), std::string(1023, 'a'));
  EXPECT_EQ(CommonMessage(-1), std::string(10, 'b'));
  EXPECT_EQ(CommonMessage(-2), "next");
}

TEST_F(MessageFile, MissingOrEmptyFilesChangeNothing) {
  EXPECT_FALSE(LoadMessageFile(MessageTable::kMvcp, (path_ / "absent").string()));
  Write(" \n\t\n\r\n");
  EXPECT_FALSE(LoadMessageFile(MessageTable::kMvcp, path_.string()));
  Write("");
  EXPECT_FALSE(LoadMessageFile(MessageTable::kMvcp, path_.string()));
  EXPECT_EQ(MvcpMessage(-1014), "(QxMVCP) Timeout!");
  // Linux lets a folder be opened for reading and fails at the read, so a path that opens is not
  // yet a file that loads.
  EXPECT_FALSE(
      LoadMessageFile(MessageTable::kMvcp, std::filesystem::temp_directory_path().string()));
  EXPECT_EQ(MvcpMessage(-1014), "(QxMVCP) Timeout!");
}

TEST_F(MessageFile, ALaterFileReplacesTheWholeTable) {
  Write(MvcpLines(25));
  ASSERT_TRUE(LoadMessageFile(MessageTable::kMvcp, path_.string()));
  // After this load entry 5 must show its built-in text, not m5 from the first file: the new lines
  // are not laid over the table loaded before.
  Write("only\n");
  ASSERT_TRUE(LoadMessageFile(MessageTable::kMvcp, path_.string()));
  EXPECT_EQ(MvcpMessage(0), "only");
  EXPECT_EQ(MvcpMessage(-1005), "(QxMVCP) Bad variable ID!");
}

// The installed program looks beside itself first, then in the system's data
// folder: per file, the first folder whose file is taken supplies the table.
TEST(MessageFileLookup, TheFirstFolderWithAUsableFileWins) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() /
      ("qbx_lookup_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  const std::string beside = (root / "bin").string();
  const std::string data = (root / "share").string();
  struct Case {
    const char* name;
    const char* beside_file;  // nullptr: no file there
    const char* data_file;
    std::string expected_timeout;
    std::string expected_path;
  };
  const std::string timeout_entry = std::string(14, 'x');  // entries 0..13 before it
  // A null word writes no file, while a blank one writes a file with a single blank line. Both
  // must make the lookup go on to the next folder. An empty expected path says that no folder
  // supplied the table, and the built-in text then stays.
  const std::vector<Case> cases = {
      {"both", "beside", "data", "beside", beside + "/mvcp.err"},
      {"only the data folder", nullptr, "data", "data", data + "/mvcp.err"},
      {"a blank file beside", "", "data", "data", data + "/mvcp.err"},
      {"only beside", "beside", nullptr, "beside", beside + "/mvcp.err"},
      {"neither", nullptr, nullptr, "(QxMVCP) Timeout!", ""},
      {"both blank", " ", "\t", "(QxMVCP) Timeout!", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from built-in texts and empty folders; without this a table or file of the
    // case before could pass for this one's.
    ResetMessageTables();
    fs::remove_all(root);
    fs::create_directories(beside);
    fs::create_directories(data);
    // A 25-line file whose time-out entry (the 15th line) names its folder.
    const auto write = [](const std::string& dir, const char* word) {
      if (word == nullptr) return;
      std::ofstream out(dir + "/mvcp.err", std::ios::binary);
      if (*word == '\0' || *word == ' ' || *word == '\t') {
        out << word << "\n";
        return;
      }
      for (int i = 0; i < kMvcpTableSize; ++i) out << (i == 14 ? word : "m") << "\n";
    };
    write(beside, c.beside_file);
    write(data, c.data_file);
    const std::vector<std::string> dirs = {beside, data};
    EXPECT_EQ(LoadMessageFileFromFirst(MessageTable::kMvcp, dirs), c.expected_path);
    EXPECT_EQ(MvcpMessage(-1014), c.expected_timeout);
    // The other tables have no file anywhere and keep their texts.
    EXPECT_EQ(LoadMessageFileFromFirst(MessageTable::kCommon, dirs), "");
    EXPECT_EQ(CommonMessage(-1), "(QxCommon) Bad logic operand!");
  }
  fs::remove_all(root);
  ResetMessageTables();
}

// The files installed for translators are the built-in tables, line for
// line; loading them changes no text.
TEST_F(MessageFile, BuiltInTablesWrittenAsFilesLoadBackUnchanged) {
  struct Case {
    MessageTable table;
    int size;
    const char* name;
  };
  for (const Case& c :
       {Case{MessageTable::kMvcp, kMvcpTableSize, "mvcp.err"},
        Case{MessageTable::kRequestTemplates, kRequestTemplateTableSize, "mvcp.msg"}}) {
    SCOPED_TRACE(c.name);
    ResetMessageTables();
    EXPECT_STREQ(MessageFileName(c.table), c.name);
    const std::optional<std::string> file = BuiltinMessageFile(c.table);
    ASSERT_TRUE(file.has_value());
    std::vector<std::string> lines;
    // Each line must end in \n, the last one too. The search starts just past the previous line
    // end, so a stray empty line counts as a line and makes the size check below fail.
    for (std::size_t start = 0; start < file->size();) {
      const std::size_t end = file->find('\n', start);
      ASSERT_NE(end, std::string::npos) << "the last line has no line end";
      lines.push_back(file->substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(static_cast<int>(lines.size()), c.size);
    for (int i = 0; i < c.size; ++i) EXPECT_EQ(lines[i], MessageText(c.table, i)) << i;
    // Kept from before the load: afterwards MessageText answers from the loaded table, and these
    // copies are what its answers are compared with.
    const std::vector<std::string> builtin = lines;
    Write(*file);
    ASSERT_TRUE(LoadMessageFile(c.table, path_.string()));
    for (int i = 0; i < c.size; ++i) EXPECT_EQ(MessageText(c.table, i), builtin[i]) << i;
  }
  // Three common texts carry a line break, which no line of a file holds:
  // that table is not written rather than written changed.
  EXPECT_STREQ(MessageFileName(MessageTable::kCommon), "common.err");
  EXPECT_FALSE(BuiltinMessageFile(MessageTable::kCommon).has_value());
}

TEST(Placeholders, EveryOccurrenceLeftToRightWithoutRescanning) {
  struct Case {
    std::string text, placeholder, value, expected;
  };
  // A value that holds its own placeholder would keep the filling going for ever if the search
  // went back over it. In "[[MIN]MIN]" the match starts at index 1; taking it out joins "[" and
  // "MIN]" into "[MIN]", which must stay.
  const std::vector<Case> cases = {
      {"between [MIN] and [MAX]!", "[MIN]", "1", "between 1 and [MAX]!"},
      {"[MIN]-[MIN]", "[MIN]", "0", "0-0"},
      {"[LEN]", "[LEN]", "[LEN][LEN]", "[LEN][LEN]"},  // inserted text not searched
      {"a[MAX]b", "[MAX]", "[MA", "a[MAb"},
      {"[[MIN]MIN]", "[MIN]", "", "[MIN]"},  // no second pass over the seam
      {"no placeholder", "[TIME]", "x", "no placeholder"},
      {"", "[TIME]", "x", ""},
      {"[ERROR][ERROR]", "[ERROR]", "(QxMVCP) Ok!", "(QxMVCP) Ok!(QxMVCP) Ok!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FillPlaceholder(c.text, c.placeholder, c.value), c.expected);
  }
}

TEST(Placeholders, SeveralFilledInOnePassNeverSearchInsertedText) {
  // Filling one placeholder after the other would not do: the text put in for [ERROR] holds
  // [TIME], which a later fill would replace with the clock time. One pass over the template
  // leaves it alone, and an empty value just removes its placeholder.
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"[ERROR]", "bad [TIME] here"}, {"[VARLIST]", ""}, {"[TIME]", "01:02:03 PM"}};
  EXPECT_EQ(FillPlaceholders("Get:[ERROR]Request:[VARLIST].Receive at [TIME].", fills),
            "Get:bad [TIME] hereRequest:.Receive at 01:02:03 PM.");
  // A placeholder without its closing bracket is plain text and is copied as it stands.
  EXPECT_EQ(FillPlaceholders("[TIME][TIME][ERROR", fills), "01:02:03 PM01:02:03 PM[ERROR");
  EXPECT_EQ(FillPlaceholders("", fills), "");
}

}  // namespace
