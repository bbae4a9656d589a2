// Values into labels and edits and back, with every multi-edit layout; the
// request is filled by hand, nothing is sent.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "binding/edit_box.h"
#include "binding/qx_mvcp_request2edits.h"
#include "binding/testing/recording_prompts.h"
#include "mvcp/packet.h"
#include "mvcp/value_text.h"
#include "mvcp/value_types.h"
#include "platform/exception.h"
#include "values/qx_option_list.h"

namespace {

const QxOptionRow kEncapsulationRows[] = {{1, "LLC"}, {2, "VC Mux"}, {0, nullptr}};
const QxOptionList kEncapsulation(kEncapsulationRows, QX_OPTION_INTEGER, false);

// Members are addressed from zero, so Member(1) further down is the Mac Address row, whose own
// first field is 2.
const QxMVCPMemberDescriptor kMembers[] = {
    {1, "Module Name", MVCP_DISPLAYSTR}, {2, "Mac Address", MVCP_MACADDRESS}, {0, nullptr}};
const QxMVCPResponseVarList kResponses(kMembers);

// The null name ends this table. A zero in the first field does not, because the Discovery row has
// one too and is still reached as an item.
const QxMVCPVarDescriptor kList[] = {
    {1, "Count", MVCP_UINT32, readwrite},
    {2, "Encapsulation", MVCP_UINT32, readwrite, &kEncapsulation},
    {3, "Name", MVCP_DISPLAYSTR, readwrite},
    {4, "Address", MVCP_IPADDRESS, readwrite},
    {5, "Mac", MVCP_MACADDRESS, readwrite},
    {6, "Uptime", MVCP_TIMETICKS, readwrite},
    {7, "Clock", MVCP_DATETIME, readwrite},
    {8, "Key", MVCP_OCTETSTR, readwrite},
    {0, "Discovery", MVCP_GROUP, readonly, nullptr, &kResponses},
    {0, nullptr},
};
// These are zero-based positions in kList, not the numbers in its first column: kCount is 0 while
// its row carries 1. A row inserted or moved in the table needs the same change here.
enum { kCount, kEncaps, kName, kAddress, kMac, kUptime, kClock, kKey, kGroup };

// Turns a raised Exception into its help context so that a test can compare it in one line. The
// result for a call that raises nothing is 1 rather than 0, because 0 is a code a real error
// carries, as the impossible date shows. Exceptions of other types pass through.
int CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.HelpContext();
  }
  return 1;
}

class Request2Edits : public ::testing::Test {
 protected:
  Request2Edits() { binding.Request().Variables().Assign(QxMVCPVarList(kList)); }

  // Gives a reference into the binding's own request. Writing through it plays the part of an
  // arrived answer before ApplyValues, and reading it after CollectValues shows what would be
  // stored.
  std::string& Value(int index) { return binding.Request().Variables().Item(index).value; }

  // The form is the parent of the edits and deletes them; the vector only points at them.
  std::vector<TEdit*> Edits(int count) {
    std::vector<TEdit*> made;
    for (int i = 0; i < count; ++i) made.push_back(new TEdit(&form));
    return made;
  }

  static std::vector<std::string> Texts(const std::vector<TEdit*>& edits) {
    std::vector<std::string> texts;
    for (TEdit* edit : edits) texts.push_back(edit->Text());
    return texts;
  }

  // Sets as many edits as there are texts, so edits must be at least as long as texts.
  static void Fill(const std::vector<TEdit*>& edits, const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) edits[i]->SetText(texts[i]);
  }

  // Declared before the binding and therefore destroyed after it, so the edits it owns outlive the
  // binding that refers to them.
  QWidget form;
  RecordingPrompts prompts;
  QxMVCPRequest2Edits binding{&form};
};

TEST_F(Request2Edits, StatusLinesGoToTheOutputOfEachKind) {
  QStatusBar bar;
  QLabel panel;
  QPlainTextEdit memo;
  QPushButton other;
  binding.ShowStatus("nowhere");  // no output: nothing happens
  binding.SetStatusOutput(&bar);
  binding.ShowStatus("on the bar \xE9");
  EXPECT_EQ(bar.currentMessage(), QString::fromUtf8("on the bar \xC3\xA9"));
  binding.SetStatusOutput(&panel);
  binding.ShowStatus("in the panel");
  EXPECT_EQ(panel.text(), "in the panel");
  binding.SetStatusOutput(&memo);
  binding.ShowStatus("line 1");
  // A memo gains a line for each status, where the status bar and the label show just the latest
  // one.
  binding.ShowStatus("line 2");
  EXPECT_EQ(memo.toPlainText(), "line 1\nline 2");
  // A push button is not a kind of output the binding writes to; the text is dropped without an
  // error and the button stays blank.
  binding.SetStatusOutput(&other);
  binding.ShowStatus("ignored");
  EXPECT_EQ(other.text(), "");

  // The templates by command, the list's name, an error text holding a
  // placeholder of its own left as it came.
  binding.Request().Variables().name = "ADSL";
  struct Case {
    std::uint8_t command;
    const char* prefix;
  };
  for (const Case& c : {Case{MVCP_CMD_DISCOVER, "Discover:"}, Case{MVCP_CMD_GET, "Get:"},
                        Case{MVCP_CMD_SET, "Set:"}}) {
    // The line is built from a template: command prefix, error text, list name, then the time on a
    // 12-hour clock. The list name ADSL must appear after "Request:" while the same placeholder
    // inside the error text survives, so the inserted text is not searched for placeholders again.
    const std::string line = binding.StatusMessage(c.command, "bad [VARLIST]");
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string(c.prefix) + "bad \\[VARLIST\\]Request:ADSL\\.Receive at " +
                         "(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)\\.")))
        << line;
  }
}

TEST_F(Request2Edits, StaticTextsShowDisplayTexts) {
  QLabel count(&form), encapsulation(&form), member(&form);
  binding.BindStaticText(kCount, 0, &count);
  binding.BindStaticText(kEncaps, 0, &encapsulation);
  binding.BindStaticText(kGroup, 1, &member);
  Value(kCount) = "123";
  Value(kEncaps) = "VC Mux";
  // The group row has no value of its own to show here; the label bound with member 1 reads the
  // second member of its response list.
  binding.Request().Variables().Item(kGroup).response_list->Member(1).value = "0251424600AB";
  binding.ApplyValues(MVCP_CMD_GET);
  EXPECT_EQ(count.text(), "123");
  EXPECT_EQ(encapsulation.text(), "VC Mux");
  EXPECT_EQ(member.text(), "0251424600AB");
}

TEST_F(Request2Edits, SingleEditsCollectTheirTextExactly) {
  const std::vector<TEdit*> name = Edits(1), encapsulation = Edits(1);
  binding.BindEdits(kName, 0, "%s", name);
  binding.BindEdits(kEncaps, 0, "%s", encapsulation);
  name[0]->SetText(" user@isp \xE9");
  // Matching ignores letter case, but what is stored is the spelling of the table, so "llc"
  // becomes "LLC".
  encapsulation[0]->SetText("llc");  // a display text in other letter case
  Value(kCount) = "7";
  binding.CollectValues();
  EXPECT_EQ(Value(kName), " user@isp \xE9");
  EXPECT_EQ(Value(kEncaps), "LLC");
  EXPECT_EQ(Value(kCount), "");  // unbound values are emptied
}

TEST_F(Request2Edits, IpAddressOverFourEdits) {
  const std::vector<TEdit*> edits = Edits(4);
  binding.BindEdits(kAddress, 0, "%u{n0x255l3a}%u{n0x255l3a}%u{n0x255l3a}%u{n0x255l3a}", edits);
  Value(kAddress) = "192.168.1.20";
  binding.ApplyValues(MVCP_CMD_GET);
  EXPECT_EQ(Texts(edits), (std::vector<std::string>{"192", "168", "1", "20"}));
  // A leading zero does not make the number octal: "010" is ten, and the stored address has it
  // without the zero.
  Fill(edits, {"010", "0", "0", "1"});
  binding.CollectValues();
  EXPECT_EQ(Value(kAddress), "10.0.0.1");
  // Fewer numbers than four: the missing parts stay empty.
  Value(kAddress) = "10.2";
  binding.ApplyValues(MVCP_CMD_GET);
  EXPECT_EQ(Texts(edits), (std::vector<std::string>{"10", "2", "", ""}));
}

TEST_F(Request2Edits, MacAddressOverSixEditsAndInOne) {
  const std::vector<TEdit*> edits = Edits(6);
  binding.BindEdits(kMac, 0, "%h{l2}%h{l2}%h{l2}%h{l2}%h{l2}%h{l2}", edits);
  Value(kMac) = "001122AABBCC";
  binding.ApplyValues(MVCP_CMD_GET);
  EXPECT_EQ(Texts(edits), (std::vector<std::string>{"00", "11", "22", "AA", "BB", "CC"}));
  // Each box stands for one byte. "A", "3" and "5" are padded to 0A, 03 and 05, and the empty box
  // counts as 00, which gives 0A 1B 00 03 44 05.
  Fill(edits, {"A", "1B", "", "3", "44", "5"});
  binding.CollectValues();
  EXPECT_EQ(Value(kMac), "0A1B00034405");
  // A value shorter than six bytes (none at all, as before a first answer)
  // fills the boxes it has bytes for and leaves the others empty, as the
  // address over four boxes does; it never reads past the bytes it has.
  struct Short {
    const char* value;
    std::vector<std::string> shown;
  };
  for (const Short& c :
       {Short{"", {"", "", "", "", "", ""}}, Short{"0A", {"0A", "", "", "", "", ""}},
        Short{"001122AABB", {"00", "11", "22", "AA", "BB", ""}}}) {
    SCOPED_TRACE(c.value);
    // The old 77s make the check meaningful: a box without a byte must be cleared, not merely left
    // alone.
    Fill(edits, {"77", "77", "77", "77", "77", "77"});
    Value(kMac) = c.value;
    binding.ApplyValues(MVCP_CMD_GET);
    EXPECT_EQ(Texts(edits), c.shown);
  }

  // A second binding is used because the first already has six edits bound to the same variable,
  // and collecting would go through those as well.
  QxMVCPRequest2Edits single(&form);
  single.Request().Variables().Assign(QxMVCPVarList(kList));
  const std::vector<TEdit*> one = Edits(1);
  single.BindEdits(kMac, 0, "%h", one);
  // Eight hex digits are four bytes. A single edit has no boxes that could stand for the missing
  // two, so the value is refused instead of padded.
  one[0]->SetText("0A1B0003");
  EXPECT_EQ(CodeOf([&single] { single.CollectValues(); }), -1016);
}

TEST_F(Request2Edits, TimeticksAndDateTimeRoundTrips) {
  const std::vector<TEdit*> ticks = Edits(5), clock = Edits(7);
  binding.BindEdits(kUptime, 0, "%u%u%u%u%u", ticks);
  binding.BindEdits(kClock, 0, "%u%u%u%u%u%u%u", clock);
  // Timeticks count hundredths of a second, so a day is 8640000 and an hour 360000. Two days,
  // 3:04:05.06 add up to 17280000 + 1080000 + 24000 + 500 + 6 = 18384506.
  const std::uint32_t t = 8640000u * 2 + 360000u * 3 + 6000u * 4 + 100u * 5 + 6;
  Value(kUptime) = "2 days, 3:04:05.06";
  Value(kClock) = "2003/07/02 01:02:03 pm";
  binding.ApplyValues(MVCP_CMD_GET);
  EXPECT_EQ(Texts(ticks), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  // The hour goes into its box on the 24-hour clock, so 1 pm shows as 13 and is turned back when
  // collected. The seventh box has no counterpart in the text and shows 0.
  EXPECT_EQ(Texts(clock), (std::vector<std::string>{"2003", "7", "2", "13", "2", "3", "0"}));
  binding.CollectValues();
  // Compared as a number of ticks, so the check does not depend on how the collected text is laid
  // out.
  EXPECT_EQ(TextToTimeticks(Value(kUptime)), t);
  EXPECT_EQ(Value(kClock), "2003/07/02 01:02:03 pm");
  // An impossible date is the conversion's error.
  Fill(clock, {"2003", "2", "30", "0", "0", "0", "0"});
  EXPECT_EQ(CodeOf([this] { binding.CollectValues(); }), 0);
}

TEST_F(Request2Edits, TooFewEditsAndControlsThatCannotShowAValue) {
  const std::vector<TEdit*> three = Edits(3);
  // Three edits cannot hold the four numbers of an address, and both directions refuse with the
  // same code. The opposite case, fewer numbers than edits, is allowed and leaves boxes empty.
  binding.BindEdits(kAddress, 0, "%u%u%u", three);
  Value(kAddress) = "192.168.1.20";
  EXPECT_EQ(CodeOf([this] { binding.ApplyValues(MVCP_CMD_GET); }), -1021);
  EXPECT_EQ(CodeOf([this] { binding.CollectValues(); }), -1021);

  QxMVCPRequest2Edits other(&form);
  other.Request().Variables().Assign(QxMVCPVarList(kList));
  auto* gone = new QLabel(&form);
  other.BindStaticText(kCount, 0, gone);
  // The label is deleted while still bound. The binding has to notice this and raise its own error
  // in both directions, although a label is a control for showing.
  delete gone;
  EXPECT_EQ(CodeOf([&other] { other.ApplyValues(MVCP_CMD_GET); }), -1022);
  EXPECT_EQ(CodeOf([&other] { other.CollectValues(); }), -1022);
}

TEST_F(Request2Edits, TwoBindingsOnOneOctetString) {
  const std::vector<TEdit*> first = Edits(3), second = Edits(2);
  binding.BindEdits(kKey, 0, "%h%h%h", first);
  binding.BindEdits(kKey, 0, "%h%h", second);
  // Bindings are collected in the order they were made. The first writes 112233, then the second
  // lays AA and 0B over the first two bytes, and the third byte, 33, is left.
  Fill(first, {"11", "22", "33"});
  Fill(second, {"AA", "B"});
  binding.CollectValues();
  EXPECT_EQ(Value(kKey), "AA0B33");  // the second over the start, the longer tail stays
  // Showing: each binding gets the whole value; edits past the bytes keep theirs.
  Value(kKey) = "0102";
  binding.ApplyValues(MVCP_CMD_GET);
  // The third edit still holds the 33 from the earlier fill. This differs from a MAC address,
  // where boxes without a byte are cleared.
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"01", "02", "33"}));
  Value(kKey) = "010203";
  EXPECT_EQ(CodeOf([this] { binding.ApplyValues(MVCP_CMD_GET); }), -1021);  // 3 bytes, 2 edits
}

TEST_F(Request2Edits, FormatsAreTheEditsConstraints) {
  const std::vector<TEdit*> edits = Edits(3);
  // The closing brace is missing. The bind fails as a whole: the edit still has no change handler
  // afterwards, so a bad format leaves nothing half attached.
  EXPECT_EQ(CodeOf([&] { binding.BindEdits(kCount, 0, "%u{n0x9", edits); }), -2);
  EXPECT_FALSE(edits[0]->OnChange);
  binding.BindEdits(kCount, 0, "%u{n0x9l1}", edits);  // one constraint text takes one edit
  EXPECT_NE(binding.EditConstraint().SpecOf(edits[0]), nullptr);
  EXPECT_EQ(binding.EditConstraint().SpecOf(edits[1]), nullptr);
  // The constraint also acts on text set by the program. The x is taken out again, and the refusal
  // beeps once.
  edits[0]->SetText("5x");
  EXPECT_EQ(edits[0]->Text(), "5");
  EXPECT_EQ(prompts.beeps.size(), 1u);
  edits[1]->SetText("7");  // not part of the binding
  binding.CollectValues();
  EXPECT_EQ(Value(kCount), "5");
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any test runs, since the fixture and the tests construct widgets.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
