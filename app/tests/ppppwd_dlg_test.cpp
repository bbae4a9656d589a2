/*
 * Checks the prompt for the PPP user name and password: its layout and tab order, what it accepts,
 * and how it reports OK or cancel. Tests that need the modal loop go through one helper, which
 * queues the user's action, runs the dialog and returns its result. The texts are read from the
 * edit boxes after the dialog has closed, while the object still exists.
 */
#include "app/ppppwd_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include "binding/edit_box.h"
#include "binding/testing/recording_prompts.h"
#include "platform/testing/test_application.h"

namespace {

class PppPromptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing_support::TestApplication<QApplication>(); }

  // Runs `action` once the dialog's modal loop is running, then returns the
  // modal result.
  static int ShowAndThen(TDLG_PPPPWD& dialog, std::function<void()> action) {
    // ShowModal() blocks, so the action is queued first and runs from the modal loop's own event
    // processing. It must end the dialog, by a button, a key or a close, or ShowModal() does not
    // return.
    QTimer::singleShot(0, &dialog, [&dialog, action] {
      ASSERT_TRUE(dialog.isVisible());
      ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
      action();
    });
    return dialog.ShowModal();
  }
};

TEST_F(PppPromptTest, FormLayout) {
  TDLG_PPPPWD dialog("user@isp", "***");
  EXPECT_EQ(dialog.objectName(), "DLG_PPPPWD");
  EXPECT_EQ(dialog.windowTitle(), "Enter the username and password");
  EXPECT_EQ(dialog.size(), QSize(259, 148));
  // Equal limits make the dialog's size fixed.
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  EXPECT_EQ(dialog.font().pixelSize(), 11);
  EXPECT_EQ(dialog.Label1->text(), "Please enter your user name and password for the");
  EXPECT_EQ(dialog.Label2->text(), "PPPoA/PPPoE connection.");
  EXPECT_LT(dialog.Label1->y(), dialog.Label2->y());
  EXPECT_EQ(dialog.BT_Ok->text(), "OK");
  EXPECT_EQ(dialog.LB_Username->text(), "User name:");
  EXPECT_EQ(dialog.LB_Password->text(), "Password");
  EXPECT_EQ(dialog.ED_Username->text(), "user@isp");
  EXPECT_EQ(dialog.ED_Password->text(), "***");
  EXPECT_EQ(dialog.ED_Password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.ED_Password->displayText(), "***");  // one "*" a character
  // Geometry is relative to the dialog, so each of these children must lie wholly inside its 259
  // by 148 area to be seen.
  for (QWidget* child :
       {static_cast<QWidget*>(dialog.Label1), static_cast<QWidget*>(dialog.Label2),
        static_cast<QWidget*>(dialog.BT_Ok), static_cast<QWidget*>(dialog.ED_Username),
        static_cast<QWidget*>(dialog.ED_Password)}) {
    EXPECT_TRUE(QRect(QPoint(0, 0), dialog.size()).contains(child->geometry()))
        << child->objectName().toStdString();
  }
}

TEST_F(PppPromptTest, TabOrderStartsAtTheButton) {
  TDLG_PPPPWD dialog("u", "p");
  // The chain holds every child; Tab visits those that take focus by it.
  const auto next_tab_stop = [](QWidget* from) {
    QWidget* w = from->nextInFocusChain();
    while (w != from && !(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
    return w;
  };
  // With the focus on OK from the start, pressing Enter accepts the prefilled texts without a
  // visit to the fields.
  EXPECT_EQ(dialog.focusWidget(), dialog.BT_Ok);
  EXPECT_EQ(next_tab_stop(dialog.BT_Ok), dialog.ED_Username);
  EXPECT_EQ(next_tab_stop(dialog.ED_Username), dialog.ED_Password);
  EXPECT_EQ(next_tab_stop(dialog.ED_Password), dialog.BT_Ok);
}

TEST_F(PppPromptTest, EnterAtOnceAcceptsThePrefilledTexts) {
  TDLG_PPPPWD dialog("someone@isp", "abc");
  // The key goes to whichever widget has the focus, so this also depends on the initial focus
  // being the button.
  const int result =
      ShowAndThen(dialog, [&dialog] { QTest::keyClick(dialog.focusWidget(), Qt::Key_Return); });
  EXPECT_EQ(result, TDLG_PPPPWD::kModalResultOk);
  EXPECT_EQ(dialog.ED_Username->text(), "someone@isp");
  EXPECT_EQ(dialog.ED_Password->text(), "abc");
}

TEST_F(PppPromptTest, EmptyFieldsAreAccepted) {
  TDLG_PPPPWD dialog("someone@isp", "abc");
  const int result = ShowAndThen(dialog, [&dialog] {
    // No minimum length applies: OK must close the dialog with both fields empty.
    dialog.ED_Username->clear();
    dialog.ED_Password->clear();
    QTest::mouseClick(dialog.BT_Ok, Qt::LeftButton);
  });
  EXPECT_EQ(result, TDLG_PPPPWD::kModalResultOk);
  EXPECT_TRUE(dialog.ED_Username->text().isEmpty());
  EXPECT_TRUE(dialog.ED_Password->text().isEmpty());
}

// The modem holds 8-bit texts: a character it cannot hold is refused as it
// is typed, never sent as "?" in its place.
TEST_F(PppPromptTest, CharactersOutsideLatin1AreRefusedAsTheyAreTyped) {
  // Records the beeps of refused characters, so it is set up before the dialog that causes them.
  RecordingPrompts prompts;
  TDLG_PPPPWD dialog("", "");
  const auto type = [](TEdit* edit, const char* utf8) {
    // The edit box works from the event's text, so a character without a key code of its own can
    // be typed under Key_unknown.
    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString::fromUtf8(utf8),
                        Qt::NoModifier);
  };
  const int result = ShowAndThen(dialog, [&] {
    for (const char* key : {"J", "\xC3\xB6", "\xC5\x81"}) type(dialog.ED_Username, key);  // J ö Ł
    for (const char* key : {"\xE2\x82\xAC", "5"}) type(dialog.ED_Password, key);          // € 5
    QTest::mouseClick(dialog.BT_Ok, Qt::LeftButton);
  });
  EXPECT_EQ(result, TDLG_PPPPWD::kModalResultOk);
  // ö is U+00F6, inside Latin-1, and comes back as the single byte F6. Ł is U+0141 and € is
  // U+20AC, both above FF, so they leave no trace in the texts and account for the two beeps.
  EXPECT_EQ(dialog.ED_Username->Text(), "J\xF6");
  EXPECT_EQ(dialog.ED_Password->Text(), "5");
  EXPECT_EQ(prompts.beeps.size(), 2u);
}

TEST_F(PppPromptTest, ClosingAnyOtherWayIsCancel) {
  // Each way of closing gets a fresh dialog, so no result carries over from the one before.
  const std::function<void(TDLG_PPPPWD&)> closers[] = {
      [](TDLG_PPPPWD& d) { d.close(); },                            // the close box
      [](TDLG_PPPPWD& d) { QTest::keyClick(&d, Qt::Key_Escape); },  // Escape
  };
  for (const auto& close : closers) {
    TDLG_PPPPWD dialog("someone@isp", "abc");
    EXPECT_EQ(ShowAndThen(dialog, [&] { close(dialog); }), TDLG_PPPPWD::kModalResultCancel);
  }
}

}  // namespace
