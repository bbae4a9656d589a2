// Replays the fuzz target's seed corpus through the same entry point, so the
// answer path's invariants are checked on every ordinary test run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz/answer_entry.h"
#include "platform/messages.h"

namespace {

// Collects the regular files of the corpus directory and leaves subdirectories out.
// directory_iterator throws when the directory itself cannot be opened, so a wrong corpus path
// ends the test with an exception.
std::vector<std::filesystem::path> SeedFiles() {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = std::filesystem::path(QBX_FUZZ_CORPUS_DIR) / "mvcp_answer_fuzz";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting gives the same sequence of seeds on every
  // machine.
  std::sort(files.begin(), files.end());
  return files;
}

MvcpAnswerOutcome RunFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, with no newline translation where the platform has one.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<char> content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // Exact-size copy: a read past the input is reported by ASan.
  auto bytes = std::make_unique<std::uint8_t[]>(content.size() + 0);
  std::copy(content.begin(), content.end(), bytes.get());
  return RunMvcpAnswer(bytes.get(), content.size());
}

TEST(AnswerSeeds, EverySeedKeepsTheInvariants) {
  const auto files = SeedFiles();
  // With no seeds the loop below would check nothing and still pass.
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const MvcpAnswerOutcome outcome = RunFile(path);
    EXPECT_EQ(outcome.problem, "");
  }
}

// Ties seed names to results, so a seed that is regenerated or mixed up shows here even when it
// breaks no invariant.
TEST(AnswerSeeds, SeedsReachTheOutcomesTheyAreNamedFor) {
  const std::filesystem::path dir = std::filesystem::path(QBX_FUZZ_CORPUS_DIR) / "mvcp_answer_fuzz";
  struct Case {
    const char* file;
    int answer_code;
  };
  const Case cases[] = {
      {"get_answer_valid.bin", 0},
      {"get_answer_password_error.bin", MVCP_ERR_PASSWORD},
      {"get_answer_wrong_id.bin", MVCP_ERR_BAD_VARIABLE_ID},
      {"get_answer_bad_size.bin", MVCP_ERR_BAD_PACKET},
      {"get_answer_cut_short.bin", MVCP_ERR_BAD_PACKET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const MvcpAnswerOutcome outcome = RunFile(dir / c.file);
    // The damage in these seeds lies behind the header check: the header is accepted, and the code
    // comes from the status or the section.
    EXPECT_TRUE(outcome.header_accepted);
    EXPECT_EQ(outcome.answer_code, c.answer_code);
  }
  const MvcpAnswerOutcome discovery = RunFile(dir / "discovery_answer_valid.bin");
  EXPECT_TRUE(discovery.header_accepted);
  EXPECT_EQ(discovery.discovery_code, 0);
  const MvcpAnswerOutcome section = RunFile(dir / "section_only.bin");
  // This seed has no valid header, yet its bytes parse as a section; a positive section_code is
  // the success case, a negative one an error.
  EXPECT_FALSE(section.header_accepted);
  EXPECT_GT(section.section_code, 0);
}

TEST(AnswerSeeds, EveryTruncatedSectionFailsCleanly) {
  // Every truncated prefix of the valid answer keeps the invariants too.
  const std::filesystem::path path =
      std::filesystem::path(QBX_FUZZ_CORPUS_DIR) / "mvcp_answer_fuzz" / "section_only.bin";
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // Starts with the empty input and stops one byte short of the whole section, since the whole one
  // parses.
  for (std::size_t size = 0; size < content.size(); ++size) {
    auto bytes = std::make_unique<std::uint8_t[]>(size + 1);
    std::copy_n(content.begin(), size, bytes.get());
    const MvcpAnswerOutcome outcome = RunMvcpAnswer(bytes.get(), size);
    EXPECT_EQ(outcome.problem, "") << size;
    EXPECT_LT(outcome.section_code, 0) << size;
  }
}

}  // namespace
