// Constrained edit boxes on real widgets (offscreen), driven by key presses,
// paste and focus changes; message boxes and beeps are recorded.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>

#include "binding/edit_box.h"
#include "binding/qx_edit_constraint.h"
#include "binding/testing/recording_prompts.h"
#include "platform/exception.h"
#include "platform/program_name.h"

namespace {

class EditConstraintWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    form.setObjectName("form");
    auto* layout = new QVBoxLayout(&form);
    for (TEdit*& edit : edits) {
      edit = new TEdit(&form);
      layout->addWidget(edit);
    }
    button = new QPushButton("OK", &form);
    layout->addWidget(button);
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    constraint = std::make_unique<QxEditConstraint>(&form, true);
  }

  // Gives the box the focus as a click would, so that it counts as entered.
  void Enter(TEdit* edit) {
    edit->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(edit->hasFocus());
  }

  void Settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  QWidget form;
  TEdit* edits[3] = {};
  QPushButton* button = nullptr;
  RecordingPrompts prompts;
  std::unique_ptr<QxEditConstraint> constraint;
};

TEST_F(EditConstraintWidgets, TypingFiltersWithABeepAndAFullBoxMovesOn) {
  constraint->AddConstraint("%u{n0x255l3a}", edits[0]);
  Enter(edits[0]);
  QTest::keyClicks(edits[0], "25x");
  EXPECT_EQ(edits[0]->text(), "25");
  ASSERT_EQ(prompts.beeps.size(), 1u);
  EXPECT_EQ(prompts.beeps[0].frequency_hz, 1000);
  EXPECT_EQ(prompts.beeps[0].duration_ms, 200);
  EXPECT_TRUE(edits[0]->Modified());  // the filter's own rewrite keeps the user's flag
  Settle();
  EXPECT_TRUE(edits[0]->hasFocus());

  // The third digit fills the box: the focus moves on, the exit check fails
  // with the bounds, the last accepted (still empty) text comes back and the
  // box has the focus again.
  QTest::keyClicks(edits[0], "6");
  EXPECT_EQ(edits[0]->text(), "256");
  Settle();
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_EQ(prompts.boxes[0].text, "(QxCommon) Please enter a number between 0 and 255!");
  EXPECT_EQ(prompts.boxes[0].caption, ProgramName());
  EXPECT_EQ(prompts.boxes[0].owner, &form);
  EXPECT_EQ(prompts.boxes[0].buttons, MessageButtons::kOk);
  EXPECT_EQ(edits[0]->text(), "");
  EXPECT_TRUE(edits[0]->hasFocus());
  EXPECT_EQ(constraint->FailedChecks(), 1);

  // A value that passes is remembered and put back after the next failure.
  QTest::keyClicks(edits[0], "17");
  edits[1]->setFocus(Qt::TabFocusReason);
  Enter(edits[0]);
  edits[0]->selectAll();
  QTest::keyClicks(edits[0], "999");
  Settle();
  EXPECT_EQ(edits[0]->text(), "17");
  EXPECT_EQ(prompts.boxes.size(), 2u);
}

TEST_F(EditConstraintWidgets, EveryWayOfLeavingRunsTheCheckOnce) {
  // Without the flag a: text set by code would also move the focus on.
  constraint->AddConstraint("%u{n1x8l1}", edits[1]);
  struct Way {
    const char* name;
    std::function<void()> leave;
  };
  const Way ways[] = {
      {"Tab", [this] { QTest::keyClick(edits[1], Qt::Key_Tab); }},
      {"Shift+Tab", [this] { QTest::keyClick(edits[1], Qt::Key_Backtab, Qt::ShiftModifier); }},
      {"mouse", [this] { QTest::mouseClick(edits[2], Qt::LeftButton); }},
      {"code", [this] { button->setFocus(Qt::OtherFocusReason); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    prompts.boxes.clear();
    Enter(edits[1]);
    edits[1]->setText("9");
    way.leave();
    Settle();
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].text, "(QxCommon) Please enter a number between 1 and 8!");
    EXPECT_TRUE(edits[1]->hasFocus());
    EXPECT_EQ(edits[1]->text(), "");
  }
  // The box holds at most one character, and 0 fails too.
  Enter(edits[1]);
  QTest::keyClicks(edits[1], "05");
  EXPECT_EQ(edits[1]->text(), "0");
  QTest::keyClick(edits[1], Qt::Key_Tab);
  EXPECT_EQ(prompts.boxes.back().text, "(QxCommon) Please enter a number between 1 and 8!");
}

TEST_F(EditConstraintWidgets, LosingTheWindowIsNotLeavingTheBox) {
  constraint->AddConstraint("%s{l0n}", edits[0]);
  Enter(edits[0]);
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_TRUE(prompts.boxes.empty());
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  EXPECT_TRUE(edits[0]->hasFocus());
  QTest::keyClick(edits[0], Qt::Key_Tab);
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_EQ(prompts.boxes[0].text, "(QxCommon) Empty value is not allowed!");
}

TEST_F(EditConstraintWidgets, AFailedCheckTakesTheWindowBackFromItsMessageBox) {
  constraint->AddConstraint("%u{n0x255}", edits[0]);
  // The box takes the activation, as a real message box does; nothing
  // (no window manager) gives it back when the box goes.
  QWidget box;
  prompts.while_shown = [&box](const MessageBoxRequest&) {
    box.show();
    box.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&box));
    box.hide();
  };
  Enter(edits[0]);
  edits[0]->setText("300");
  QTest::keyClick(edits[0], Qt::Key_Tab);
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_TRUE(QTest::qWaitForWindowActive(&form, 2000));
  EXPECT_TRUE(edits[0]->hasFocus());
  // The other box never counted as entered, so leaving it later is quiet.
  EXPECT_EQ(prompts.boxes.size(), 1u);
}

struct TypingCase {
  const char* spec;
  const char* typed;
  const char* text;
  std::size_t beeps;
};

TEST_F(EditConstraintWidgets, WhatEachKindLetsThroughWhileTyping) {
  const TypingCase cases[] = {
      {"%i", "-1-2", "-12", 1},
      {"%i", "5-", "5", 1},
      {"%f", "-1.2.3", "-1.23", 1},
      {"%f", "1-", "1", 1},
      {"%h", "0fG9", "0f9", 1},
      {"%h{l8}", "123456789", "12345678", 1},
      {"%n.{n0x255l4f}", ".1..2", "1.2", 2},
      {"%s", "a-Z .", "a-Z .", 0},
      {"%u", "(NULL)", "", 6},
  };
  for (const TypingCase& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " typing " + c.typed);
    TEdit edit(&form);
    QxEditConstraint own(&form, true);
    own.AddConstraint(c.spec, &edit);
    prompts.beeps.clear();
    QTest::keyClicks(&edit, c.typed);
    EXPECT_EQ(edit.text(), c.text);
    EXPECT_EQ(prompts.beeps.size(), c.beeps);
  }
}

TEST_F(EditConstraintWidgets, ExitCharacterIsTakenOutAndMovesOn) {
  constraint->AddConstraint("%u{e.}", edits[0]);
  Enter(edits[0]);
  QTest::keyClicks(edits[0], "12.");
  EXPECT_EQ(edits[0]->text(), "12");
  Settle();
  EXPECT_TRUE(edits[1]->hasFocus());
  EXPECT_TRUE(prompts.boxes.empty());
  EXPECT_TRUE(prompts.beeps.empty());
}

TEST_F(EditConstraintWidgets, ChecksOnLeavingByKind) {
  struct Case {
    const char* spec;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"%s{l8f}", "1234567", "(QxCommon) Please enter a string whose length is 8!"},
      {"%n.{n0x255l4f}", "1.2.",
       "(QxCommon) Please enter a delimited number string with "
       "delimiter '.'.\nHere,the count of the number is equal to 4!"},
      {"%f", "0",
       "(QxCommon) Please enter a number between 2.2250738585072E-308 and "
       "1.79769313486232E308!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    QxEditConstraint own(&form, true);
    TEdit* edit = edits[2];
    edit->OnChange = nullptr;
    edit->OnExit = nullptr;
    own.AddConstraint(c.spec, edit);
    prompts.boxes.clear();
    Enter(edit);
    edit->setText(c.text);
    QTest::keyClick(edit, Qt::Key_Tab);
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].text, c.message);
    EXPECT_TRUE(edit->hasFocus());
  }
}

TEST_F(EditConstraintWidgets, PasteBeyondTheLimitIsRefusedWholeWithTheBound) {
  constraint->AddConstraint("%h{l8}", edits[0]);
  constraint->AddConstraint("%u{n0x255l3a}", edits[1]);
  Enter(edits[0]);
  QTest::keyClicks(edits[0], "12");
  QApplication::clipboard()->setText("ABCDEFABC");
  QTest::keyClick(edits[0], Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(edits[0]->text(), "12");  // never cut to fit
  Settle();
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_EQ(prompts.boxes[0].text,
            "(QxCommon) Please enter a hex string whose length is less than 8!");

  // A number too long for the box: the bounds, not a length, explain it.
  Enter(edits[1]);
  QApplication::clipboard()->setText("1234");
  edits[1]->paste();
  EXPECT_EQ(edits[1]->text(), "");
  Settle();
  ASSERT_EQ(prompts.boxes.size(), 2u);
  EXPECT_EQ(prompts.boxes[1].text, "(QxCommon) Please enter a number between 0 and 255!");

  // What fits is pasted as it is.
  QApplication::clipboard()->setText("25");
  edits[1]->paste();
  EXPECT_EQ(edits[1]->text(), "25");
}

TEST_F(EditConstraintWidgets, TextOutsideLatin1IsRefusedAtTheEdge) {
  constraint->AddConstraint("%s", edits[0]);
  Enter(edits[0]);
  QTest::keyClicks(edits[0], "ab");
  QApplication::clipboard()->setText(QString::fromUtf8("x\xE2\x82\xAC"));  // "x€"
  edits[0]->paste();
  EXPECT_EQ(edits[0]->text(), "ab");
  QTest::sendKeyEvent(QTest::Click, edits[0], Qt::Key_unknown, QString::fromUtf8("\xC3\xA9"),
                      Qt::NoModifier);  // é is Latin-1
  EXPECT_EQ(edits[0]->Text(), "ab\xE9");
  Settle();
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_TRUE(prompts.boxes[0].text.contains("Latin-1"));
  // An unconstrained box refuses it too, with a beep.
  prompts.beeps.clear();
  QTest::sendKeyEvent(QTest::Click, edits[2], Qt::Key_unknown, QString::fromUtf8("\xE2\x82\xAC"),
                      Qt::NoModifier);
  EXPECT_EQ(edits[2]->text(), "");
  EXPECT_EQ(prompts.beeps.size(), 1u);
}

TEST_F(EditConstraintWidgets, TextSetByCodeRunsTheChangeHandler) {
  constraint->AddConstraint("%u", edits[0]);
  edits[0]->setText("4a2");
  EXPECT_EQ(edits[0]->text(), "42");
  EXPECT_EQ(prompts.beeps.size(), 1u);
  // Code may show a value longer than the limit; the user may shorten it.
  TEdit& box = *edits[1];
  constraint->AddConstraint("%s{l3}", &box);
  box.setText("abcdef");
  EXPECT_EQ(box.text(), "abcdef");
  Enter(&box);
  box.end(false);
  QTest::keyClick(&box, Qt::Key_Backspace);
  EXPECT_EQ(box.text(), "abcde");
  QTest::keyClicks(&box, "x");
  EXPECT_EQ(box.text(), "abcde");
}

TEST_F(EditConstraintWidgets, MarkerTextsAreLeftAlone) {
  constraint->AddConstraint("%u{n1x8l1an}", edits[0]);
  Enter(edits[0]);
  edits[0]->setText("(NULL)");
  QTest::keyClick(edits[0], Qt::Key_Tab);
  EXPECT_EQ(edits[0]->text(), "(NULL)");
  edits[0]->setText("(NOTDONE)");
  EXPECT_EQ(edits[0]->text(), "(NOTDONE)");
  EXPECT_TRUE(prompts.beeps.empty());
  EXPECT_TRUE(prompts.boxes.empty());
}

TEST_F(EditConstraintWidgets, PreviousHandlersAreChainedAndTagMinusOneVetoes) {
  int changes = 0, exits = 0;
  edits[0]->OnChange = [&changes](TEdit*) { ++changes; };
  edits[0]->OnExit = [&exits](TEdit* e) {
    ++exits;
    e->Tag = -1;
  };
  constraint->AddConstraint("%u{n0x255l3a}", edits[0]);
  Enter(edits[0]);
  QTest::keyClicks(edits[0], "7x");
  // "7", then the text without the refused letter (a change too); "7x" never.
  EXPECT_EQ(changes, 2);
  QTest::keyClick(edits[0], Qt::Key_Tab);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(edits[0]->text(), "");  // the veto puts the accepted (empty) text back
  EXPECT_TRUE(prompts.boxes.empty());

  // Tag -1 set by the change handler stops the automatic move.
  edits[0]->Tag = -1;
  Enter(edits[0]);
  QTest::keyClicks(edits[0], "123");
  Settle();
  EXPECT_TRUE(edits[0]->hasFocus());
  // A failed check never calls the previous exit handler.
  QTest::keyClick(edits[0], Qt::Key_Tab);
  EXPECT_EQ(exits, 2);
  edits[0]->setText("300");
  Enter(edits[0]);
  QTest::keyClick(edits[0], Qt::Key_Tab);
  EXPECT_EQ(exits, 2);
  EXPECT_EQ(prompts.boxes.size(), 1u);
}

TEST_F(EditConstraintWidgets, BadConstraintTextsLeaveTheEditAsItWas) {
  struct Case {
    const char* spec;
    int code;
  };
  // -2 for the language, 0 for a number the conversion refuses.
  const Case bad[] = {{"%x", -2},    {"%u{n0x255", -2}, {"%u{q1}", -2},
                      {"%u{l}", -2}, {"%u{la}", -2},    {"%u{n0x1-2}", 0}};
  for (const Case& c : bad) {
    const char* spec = c.spec;
    SCOPED_TRACE(spec);
    try {
      constraint->AddConstraint(spec, edits[0]);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), c.code);
      if (c.code == -2) {
        EXPECT_EQ(e.Message(), "(QxCommon) Bad format specifier of edit's constraint!");
      }
    }
    EXPECT_FALSE(edits[0]->OnChange);
    EXPECT_FALSE(edits[0]->OnExit);
    EXPECT_EQ(edits[0]->MaxLength(), 0);
    EXPECT_EQ(constraint->SpecOf(edits[0]), nullptr);
  }
}

TEST_F(EditConstraintWidgets, FormatsConstrainEditsInOrder) {
  constraint->ApplyFormat("%u{n0x255w40}%h{l2}", {edits[0], edits[1], edits[2]});
  EXPECT_EQ(edits[0]->width(), 40);
  EXPECT_EQ(constraint->SpecOf(edits[0])->kind, 'u');
  EXPECT_EQ(edits[1]->MaxLength(), 2);
  EXPECT_EQ(constraint->SpecOf(edits[2]), nullptr);  // left over
  // More pieces than edits: nothing attached, the list-index error.
  QxEditConstraint other(&form, true);
  TEdit lone(&form);
  EXPECT_THROW(other.ApplyFormat("%u%u", {&lone}), Exception);
  EXPECT_FALSE(lone.OnChange);
}

TEST_F(EditConstraintWidgets, EditsOutlivingTheirConstraintNeverReachIt) {
  int previous_changes = 0;
  edits[0]->OnChange = [&previous_changes](TEdit*) { ++previous_changes; };
  constraint->AddConstraint("%u{n0x9}", edits[0]);
  constraint.reset();
  Enter(edits[0]);
  QTest::keyClicks(edits[0], "a7");
  QTest::keyClick(edits[0], Qt::Key_Tab);
  Settle();
  EXPECT_EQ(edits[0]->text(), "a7");  // no filter any more
  EXPECT_EQ(previous_changes, 2);     // the handler it found still runs
  EXPECT_TRUE(prompts.beeps.empty());
  EXPECT_TRUE(prompts.boxes.empty());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
