/*
 * Decides the order of the line tests and the texts their rows show, without running anything
 * itself. The caller asks for the next step, runs it and reports the text it read; each report
 * records the result, updates the fields and moves the state on. A failed test marks the rows
 * after it as skipped and ends the run. The recorded results, not the fields, decide whether the
 * whole run passed.
 */
#include "app/diagnostics/line_test_sequence.h"

#include <utility>

#include "app/catalogue/catalogue.h"

namespace diagnostics {

LineTestSequence::LineTestSequence(int brand_no)
    : brand_one_(brand_no == 1),
      next_(brand_one_ ? LineTestStep::kSyncTest : LineTestStep::kProbePppoa) {
  // Brand 1 has no credentials step to set the "Testing" texts, so they are set here.
  if (brand_one_) {
    SetField(LineTestField::kAdsl, kTestingText);
    SetField(LineTestField::kAtm, kTestingText);
  }
}

void LineTestSequence::SetField(LineTestField field, std::string text) {
  fields_[static_cast<int>(field)] = std::move(text);
}

void LineTestSequence::Report(std::string_view value_text) {
  const std::string text(value_text);
  switch (next_) {
    case LineTestStep::kProbePppoa:
      // Any text other than an exact "PPPoA" selects the authentication test as the third test.
      pppoa_ = text == kPppoaProbeText;
      auth_caption_ = pppoa_ ? kPppoaCaption : kAuthenticationCaption;
      next_ = LineTestStep::kReadCredentials;
      return;
    case LineTestStep::kReadCredentials:
      for (int f = 0; f < kLineTestFieldCount; ++f) fields_[f] = kTestingText;
      next_ = LineTestStep::kSyncTest;
      return;
    case LineTestStep::kSyncTest:
      // Recorded before the state moves on, while next_ still names the test that was run.
      results_.push_back({next_, text});
      SetField(LineTestField::kAdsl, text);
      if (text == kPassedText) {
        next_ = LineTestStep::kOamTest;
        return;
      }
      SetField(LineTestField::kAtm, kSkipText);
      if (!brand_one_) SetField(LineTestField::kAuth, kSkipText);
      next_ = LineTestStep::kDone;
      return;
    case LineTestStep::kOamTest:
      results_.push_back({next_, text});
      SetField(LineTestField::kAtm, text);
      if (brand_one_) {
        next_ = LineTestStep::kDone;
      } else if (text == kPassedText) {
        next_ = pppoa_ ? LineTestStep::kIspTest : LineTestStep::kAuthenticationTest;
      } else {
        SetField(LineTestField::kAuth, kSkipText);
        next_ = LineTestStep::kDone;
      }
      return;
    // Both variants of the third test share one row and end the run whatever their result.
    case LineTestStep::kAuthenticationTest:
    case LineTestStep::kIspTest:
      results_.push_back({next_, text});
      SetField(LineTestField::kAuth, text);
      next_ = LineTestStep::kDone;
      return;
    case LineTestStep::kDone:
      return;
  }
}

bool LineTestSequence::AllPassed() const {
  if (next_ != LineTestStep::kDone) return false;
  const std::size_t tests_in_run = brand_one_ ? 2 : 3;
  // A run cut short has too few results: a failed sync test leaves 1 where brand 1 needs 2 and the
  // others 3.
  if (results_.size() != tests_in_run) return false;
  for (const TestResult& result : results_) {
    if (!TestPassed(result.step, result.text)) return false;
  }
  return true;
}

bool TestPassed(LineTestStep step, std::string_view text) {
  switch (step) {
    case LineTestStep::kSyncTest:
    case LineTestStep::kOamTest:
    case LineTestStep::kAuthenticationTest:
      return text == kPassedText;
    case LineTestStep::kIspTest:
      // "OK" is not a pass here, just as "Connected" is not one for the other tests.
      return text == kIspConnectedText;
    default:
      return false;
  }
}

const QxMVCPVarDescriptor* StepList(LineTestStep step) {
  switch (step) {
    case LineTestStep::kProbePppoa:
    // The probe reads the same list as the authentication test; only the use made of the answer
    // differs.
    case LineTestStep::kAuthenticationTest:
      return catalogue::AuthTestList();
    case LineTestStep::kSyncTest:
      return catalogue::SyncTestList();
    case LineTestStep::kOamTest:
      return catalogue::OamTestList();
    case LineTestStep::kIspTest:
      return catalogue::IspTestList();
    default:
      return nullptr;
  }
}

}  // namespace diagnostics
