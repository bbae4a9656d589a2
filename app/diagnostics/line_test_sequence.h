#pragma once

// The line tests as the diagnostic dialog runs them on every refresh, as a
// state machine that says which step comes next given the results so far.
// It reads nothing itself: the dialog drives it with its synchronous
// bindings (refresh the binding a step names, report the text its field now
// shows), qbxctl with plain requests (Get the step's list, report value 0).
//
//     LineTestSequence sequence(brand_no);
//     while (sequence.Next() != LineTestStep::kDone) {
//       show every Field() that has a text, and AuthCaption() when it has one;
//       run sequence.Next(); sequence.Report(<the value text it read>);
//     }
//
// Brand 1 runs the sync test, then the OAM test when the sync test passed
// (otherwise the ATM field reads "Skip"); its third row is hidden. Every
// other brand first probes for PPPoA (a plain get of the authentication test
// whose value reads "PPPoA"), which sets the third row's caption; then the
// dialog reads the credentials; then all three fields read "Testing" and the
// sync, OAM and third test follow while each one before has passed, the
// third being the ISP connectivity test for PPPoA and the authentication test
// otherwise. A test passes when its value text is exactly "OK"; the fields
// of tests that do not run read "Skip".
//
// An error in a step (a time-out, a refused request) ends the sequence where
// it stands: the driver stops asking, and the fields keep what they show.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mvcp/var_list.h"

namespace diagnostics {

enum class LineTestStep {
  kProbePppoa,          // plain get of the authentication test list; report value 0
  kReadCredentials,     // the dialog refreshes its credentials; nothing to report
  kSyncTest,            // "Testing ADSL line for sync"
  kOamTest,             // "Testing ATM OAM segment ping"
  kAuthenticationTest,  // "Testing authentication with server"
  kIspTest,             // "Testing ISP connectivity" (PPPoA only)
  kDone,
};

// The three result rows of the "Diagnostic" page, top to bottom
// (ST_TestingADSL, ST_TestingATM, ST_TestingAuth).
enum class LineTestField { kAdsl = 0, kAtm = 1, kAuth = 2 };
inline constexpr int kLineTestFieldCount = 3;

inline constexpr const char* kTestingText = "Testing";
inline constexpr const char* kSkipText = "Skip";
inline constexpr const char* kPassedText = "OK";
inline constexpr const char* kPppoaProbeText = "PPPoA";
// Captions of the three rows; the third depends on the probe.
inline constexpr const char* kAdslCaption = "Testing ADSL line for sync";
inline constexpr const char* kAtmCaption = "Testing ATM OAM segment ping";
inline constexpr const char* kAuthenticationCaption = "Testing authentication with server";
inline constexpr const char* kPppoaCaption = "PPPoA Status";
// The ISP connectivity test's text for a PPP session that is up.
inline constexpr const char* kIspConnectedText = "Connected";

class LineTestSequence {
 public:
  explicit LineTestSequence(int brand_no);

  LineTestStep Next() const { return next_; }

  // The outcome of the step Next() named: the probe's value 0, or the text a
  // test's field shows after the test. Ignored for kReadCredentials. Does
  // nothing once the sequence is done.
  void Report(std::string_view value_text);

  // What a field is to show now; nothing while the sequence has not written
  // it (it keeps the text of the last refresh).
  const std::optional<std::string>& Field(LineTestField field) const {
    return fields_[static_cast<int>(field)];
  }
  // False for brand 1: the third row is hidden.
  bool AuthRowVisible() const { return !brand_one_; }
  // The third row's caption, once the probe has answered.
  const std::optional<std::string>& AuthCaption() const { return auth_caption_; }
  bool Pppoa() const { return pppoa_; }

  // The tests that ran, in order, with their texts.
  struct TestResult {
    LineTestStep step;
    std::string text;
  };
  const std::vector<TestResult>& Results() const { return results_; }

  // True when the sequence is done and every test of the run passed: every
  // row shown holds a passing text (none reads "Skip"). The ISP connectivity
  // test passes with "Connected", the others with "OK".
  bool AllPassed() const;

 private:
  void SetField(LineTestField field, std::string text);

  bool brand_one_;
  bool pppoa_ = false;
  LineTestStep next_;
  std::optional<std::string> fields_[kLineTestFieldCount];
  std::optional<std::string> auth_caption_;
  std::vector<TestResult> results_;
};

// A test's pass rule: "OK" for the sync, OAM and authentication tests,
// "Connected" for the ISP connectivity test; false for the other steps.
bool TestPassed(LineTestStep step, std::string_view text);

// The catalogue table a step reads (the probe reads the authentication test
// list), or null for kReadCredentials and kDone.
const QxMVCPVarDescriptor* StepList(LineTestStep step);

}  // namespace diagnostics
