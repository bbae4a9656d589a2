/*
 * Tests the order of steps in a line test run, the texts its three fields show meanwhile and the
 * final verdict, all without a modem. Drive plays the dialog's part: it asks the sequence for the
 * next step, notes the fields, and reports a prepared answer until the sequence says it is done. A
 * table of cases covers the branches by brand number, probe answer and failing test. Separate
 * tests look at the fields during a run, at abandoned and finished runs, and at the catalogue list
 * behind each step.
 */
#include "app/diagnostics/line_test_sequence.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"

namespace diagnostics {
namespace {

using Step = LineTestStep;
using Fields = std::vector<std::optional<std::string>>;

// What the modem answers to each step of one run.
struct Answers {
  // The defaults describe a run in which everything passes, so a case names just the answers that
  // differ. The isp text is used only when the probe reads "PPPoA"; otherwise the authentication
  // test runs in its place.
  std::string probe = "OK";
  std::string sync = "OK";
  std::string oam = "OK";
  std::string auth = "OK";
  std::string isp = "Connected";
};

// Reading the credentials has no answer text to judge, so it falls to the default and reports an
// empty string.
std::string AnswerFor(Step step, const Answers& a) {
  switch (step) {
    case Step::kProbePppoa:
      return a.probe;
    case Step::kSyncTest:
      return a.sync;
    case Step::kOamTest:
      return a.oam;
    case Step::kAuthenticationTest:
      return a.auth;
    case Step::kIspTest:
      return a.isp;
    default:
      return "";
  }
}

// The order is ADSL, ATM, authentication, and the expected Fields in the cases follow it. An empty
// optional means the sequence has given that field no text.
Fields Snapshot(const LineTestSequence& s) {
  return {s.Field(LineTestField::kAdsl), s.Field(LineTestField::kAtm),
          s.Field(LineTestField::kAuth)};
}

// Drives a sequence the way the dialog does; records each step with the
// fields it showed while that step ran.
struct Trace {
  // The vector keeps the order of the steps, which the map, sorted by step, would lose.
  std::vector<Step> steps;
  std::map<Step, Fields> shown_during;
};

// Runs the sequence to its end or to the tenth step, whichever comes first. The longest expected
// run has five steps, so the limit is reached only by a sequence that does not finish.
Trace Drive(LineTestSequence& s, const Answers& answers) {
  Trace run;
  for (int guard = 0; s.Next() != Step::kDone; ++guard) {
    // EXPECT_LT records the failure but does not leave the loop, so the break below is what ends
    // it. An ASSERT cannot be used here because the function returns a value.
    EXPECT_LT(guard, 10) << "the sequence does not end";
    if (guard >= 10) break;
    const Step step = s.Next();
    run.steps.push_back(step);
    // Taken before Report, since the report moves the sequence on and changes the fields.
    run.shown_during[step] = Snapshot(s);
    s.Report(AnswerFor(step, answers));
  }
  return run;
}

// One run and its expected outcome. The final fields are in Snapshot's order, and the caption is
// empty for brand 1, which has no third row to label.
struct SequenceCase {
  const char* name;
  int brand_no;
  Answers answers;
  std::vector<Step> steps;
  Fields final_fields;
  std::optional<std::string> caption;
  bool all_passed;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr auto kNone = std::nullopt;

class LineTestSequenceTable : public testing::TestWithParam<SequenceCase> {};

TEST_P(LineTestSequenceTable, StepsFieldsAndVerdict) {
  const SequenceCase& c = GetParam();
  LineTestSequence s(c.brand_no);
  const Trace run = Drive(s, c.answers);
  EXPECT_EQ(run.steps, c.steps);
  EXPECT_EQ(Snapshot(s), c.final_fields);
  EXPECT_EQ(s.AuthCaption(), c.caption);
  // Brand 1 is the one case without the authentication row; brands 0 and 2 both show it.
  EXPECT_EQ(s.AuthRowVisible(), c.brand_no != 1);
  EXPECT_EQ(s.AllPassed(), c.all_passed);
  // The probe and the credentials leave no entry in the results, hence the 2 for brands that run
  // them. Skipped tests leave none either: when sync fails for brand 0, three steps run and one
  // result remains.
  EXPECT_EQ(s.Results().size(), c.steps.size() - (c.brand_no == 1 ? 0 : 2));
}

const char* const kAuthCap = kAuthenticationCaption;

// Each case changes as few answers as it can. For example, PppoaSessionInLcp answers the probe
// with "PPPoA", so the fifth step is the ISP test and the caption changes with it; the test's text
// "LCP" is then shown as it is, and the run is no pass because only "Connected" counts there. When
// sync or OAM fails, the run ends at once and the fields of the tests not run read "Skip".
INSTANTIATE_TEST_SUITE_P(
    Cases, LineTestSequenceTable,
    testing::Values(SequenceCase{"Brand1AllPass",
                                 1,
                                 {},
                                 {Step::kSyncTest, Step::kOamTest},
                                 {"OK", "OK", kNone},
                                 kNone,
                                 true},
                    SequenceCase{"Brand1SyncFails",
                                 1,
                                 {.sync = "Failure"},
                                 {Step::kSyncTest},
                                 {"Failure", "Skip", kNone},
                                 kNone,
                                 false},
                    SequenceCase{"Brand1OamFails",
                                 1,
                                 {.oam = "Failure"},
                                 {Step::kSyncTest, Step::kOamTest},
                                 {"OK", "Failure", kNone},
                                 kNone,
                                 false},
                    SequenceCase{"AuthenticationPasses",
                                 0,
                                 {},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest,
                                  Step::kOamTest, Step::kAuthenticationTest},
                                 {"OK", "OK", "OK"},
                                 kAuthCap,
                                 true},
                    SequenceCase{"AuthenticationFails",
                                 0,
                                 {.auth = "Failure"},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest,
                                  Step::kOamTest, Step::kAuthenticationTest},
                                 {"OK", "OK", "Failure"},
                                 kAuthCap,
                                 false},
                    SequenceCase{"PppoaConnected",
                                 0,
                                 {.probe = "PPPoA"},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest,
                                  Step::kOamTest, Step::kIspTest},
                                 {"OK", "OK", "Connected"},
                                 kPppoaCaption,
                                 true},
                    SequenceCase{"PppoaSessionInLcp",
                                 0,
                                 {.probe = "PPPoA", .isp = "LCP"},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest,
                                  Step::kOamTest, Step::kIspTest},
                                 {"OK", "OK", "LCP"},
                                 kPppoaCaption,
                                 false},
                    // The probe must read exactly "PPPoA"; an ISP text "OK" is no pass.
                    SequenceCase{"ProbeComparedExactly",
                                 0,
                                 {.probe = "pppoa", .auth = "OK"},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest,
                                  Step::kOamTest, Step::kAuthenticationTest},
                                 {"OK", "OK", "OK"},
                                 kAuthCap,
                                 true},
                    SequenceCase{"PppoaIspOkIsNotConnected",
                                 0,
                                 {.probe = "PPPoA", .isp = "OK"},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest,
                                  Step::kOamTest, Step::kIspTest},
                                 {"OK", "OK", "OK"},
                                 kPppoaCaption,
                                 false},
                    SequenceCase{"SyncFailsSkipsTheRest",
                                 0,
                                 {.sync = "Failure"},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest},
                                 {"Failure", "Skip", "Skip"},
                                 kAuthCap,
                                 false},
                    // Only the exact text "OK" passes.
                    SequenceCase{"SyncLowerCaseOkFails",
                                 2,
                                 {.sync = "ok"},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest},
                                 {"ok", "Skip", "Skip"},
                                 kAuthCap,
                                 false},
                    SequenceCase{"OamFailsSkipsThird",
                                 0,
                                 {.probe = "PPPoA", .oam = "Failure"},
                                 {Step::kProbePppoa, Step::kReadCredentials, Step::kSyncTest,
                                  Step::kOamTest},
                                 {"OK", "Failure", "Skip"},
                                 kPppoaCaption,
                                 false}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(LineTestSequence, FieldsReadTestingOnlyOnceTheCredentialsHaveBeenRead) {
  LineTestSequence s(0);
  const Trace run = Drive(s, Answers{});
  // The fields keep the last refresh's texts through the probe and the
  // credentials; every test then runs with the fields not yet reached
  // reading "Testing".
  EXPECT_EQ(run.shown_during.at(Step::kProbePppoa), (Fields{kNone, kNone, kNone}));
  // The probe has already been answered "OK" here, yet no field shows it: its answer only chooses
  // the third test.
  EXPECT_EQ(run.shown_during.at(Step::kReadCredentials), (Fields{kNone, kNone, kNone}));
  // The report that ends the credentials step sets all three fields together, just before the
  // first test.
  EXPECT_EQ(run.shown_during.at(Step::kSyncTest), (Fields{"Testing", "Testing", "Testing"}));
  // From here on each report fills in the field of its own test and leaves the later ones at
  // "Testing".
  EXPECT_EQ(run.shown_during.at(Step::kOamTest), (Fields{"OK", "Testing", "Testing"}));
  EXPECT_EQ(run.shown_during.at(Step::kAuthenticationTest), (Fields{"OK", "OK", "Testing"}));
}

TEST(LineTestSequence, Brand1ShowsTestingFromTheStartAndNeverTouchesTheThirdRow) {
  LineTestSequence s(1);
  // Brand 1 has no probe or credentials step, so the constructor itself must set the first two
  // fields, before any report. The third stays empty, not "Testing" or "Skip".
  EXPECT_EQ(Snapshot(s), (Fields{"Testing", "Testing", kNone}));
  const Trace run = Drive(s, Answers{});
  EXPECT_EQ(run.shown_during.at(Step::kOamTest), (Fields{"OK", "Testing", kNone}));
  // No probe ran, so the sequence must not take the line for PPPoA.
  EXPECT_FALSE(s.Pppoa());
}

TEST(LineTestSequence, AnAbandonedRunIsNotAPassAndReportsAfterTheEndChangeNothing) {
  LineTestSequence s(0);
  // Report takes no step: each text answers whichever step Next names at that moment, so the order
  // of these calls matters.
  s.Report("OK");  // probe
  s.Report("");    // credentials
  s.Report("OK");  // sync; the OAM test then failed to answer
  EXPECT_EQ(s.Next(), Step::kOamTest);
  // No test has failed so far, but a pass needs the whole run to be finished.
  EXPECT_FALSE(s.AllPassed());

  LineTestSequence done(1);
  Drive(done, Answers{});
  const Fields before = Snapshot(done);
  // The sequence is already at kDone, so even a "Failure" must leave both the fields and the
  // verdict as they were.
  done.Report("Failure");
  EXPECT_EQ(Snapshot(done), before);
  EXPECT_TRUE(done.AllPassed());
}

TEST(LineTestSequence, EachStepReadsItsCatalogueList) {
  catalogue::Build();
  // The probe and the authentication test read the same list. Only the step tells how the answer
  // is to be used.
  EXPECT_EQ(StepList(Step::kProbePppoa), catalogue::AuthTestList());
  EXPECT_EQ(StepList(Step::kSyncTest), catalogue::SyncTestList());
  EXPECT_EQ(StepList(Step::kOamTest), catalogue::OamTestList());
  EXPECT_EQ(StepList(Step::kAuthenticationTest), catalogue::AuthTestList());
  EXPECT_EQ(StepList(Step::kIspTest), catalogue::IspTestList());
  // These two steps have no list to read, so a caller must check for null before using the result.
  EXPECT_EQ(StepList(Step::kReadCredentials), nullptr);
  EXPECT_EQ(StepList(Step::kDone), nullptr);
}

}  // namespace
}  // namespace diagnostics
