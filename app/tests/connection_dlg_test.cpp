// The connection dialog on real widgets (offscreen): its form, the add and
// update presets, modal results, and the three constrained boxes driven by
// key presses; message boxes are recorded.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "app/connection_dlg.h"
#include "binding/edit_box.h"
#include "binding/option_list_widgets.h"
#include "binding/qx_edit_constraint.h"
#include "binding/testing/recording_prompts.h"

namespace {

class ConnectionDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { catalogue::Build(); }

  ConnectionDialog() { FillItems(catalogue::EncapsulationOptions(), dialog.CB_Encapsulation); }

  // Shows the dialog modally and lets `user` act once it is on the screen.
  int RunModal(const std::function<void()>& user) {
    QTimer::singleShot(0, &dialog, [this, user] {
      EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
      user();
      if (dialog.isVisible()) dialog.reject();  // never leave a test waiting
    });
    return dialog.ShowModal();
  }

  void Settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  RecordingPrompts prompts;
  TDLG_Connection dialog;
};

TEST_F(ConnectionDialog, FormAsDesigned) {
  EXPECT_EQ(dialog.objectName(), "DLG_Connection");
  EXPECT_EQ(dialog.windowTitle(), "Input connection information");
  EXPECT_EQ(dialog.size(), QSize(361, 109));
  EXPECT_EQ(dialog.pos(), QPoint(165, 105));
  EXPECT_EQ(dialog.LB_Channel->text(), "Channel:");
  EXPECT_EQ(dialog.LB_ChannelRange->text(), "(1-8)");
  EXPECT_EQ(dialog.LB_VPI->text(), "VPI:");
  EXPECT_EQ(dialog.LB_VCI->text(), "VCI:");
  EXPECT_EQ(dialog.LB_Encapsulation->text(), "Encapsulation:");
  EXPECT_EQ(dialog.BT_OK->text(), "OK");
  EXPECT_EQ(dialog.BT_Cancel->text(), "Cancel");

  // Tab order: channel, VPI, VCI, encapsulation, OK, Cancel.
  const std::vector<QWidget*> order = {dialog.ED_Channel,       dialog.ED_VPI, dialog.ED_VCI,
                                       dialog.CB_Encapsulation, dialog.BT_OK,  dialog.BT_Cancel};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    QWidget* next = order[i]->nextInFocusChain();
    while (!(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
    EXPECT_EQ(next, order[i + 1]) << i;
  }

  struct Box {
    TEdit* edit;
    const char* spec;
    int max_length;
  };
  const Box boxes[] = {{dialog.ED_Channel, "%u{n1x8l1a}", 1},
                       {dialog.ED_VPI, "%u{n0x255l3a}", 3},
                       {dialog.ED_VCI, "%u{n0x65535l5a}", 5}};
  for (const Box& box : boxes) {
    const EditConstraintSpec* spec = dialog.Constraints().SpecOf(box.edit);
    ASSERT_NE(spec, nullptr) << box.spec;
    EXPECT_EQ(spec->source, box.spec);
    EXPECT_EQ(box.edit->MaxLength(), box.max_length);
  }

  // A drop-down list of exactly the two encapsulations, nothing typed.
  EXPECT_FALSE(dialog.CB_Encapsulation->isEditable());
  ASSERT_EQ(dialog.CB_Encapsulation->count(), 2);
  EXPECT_EQ(dialog.CB_Encapsulation->itemText(0), "LLC");
  EXPECT_EQ(dialog.CB_Encapsulation->itemText(1), "VC Mux");
}

TEST_F(ConnectionDialog, AddThenOkGivesTheTypedChannel) {
  dialog.PrepareUpdate("5", "1", "2", "VC Mux", catalogue::EncapsulationOptions());
  dialog.PrepareAdd();
  EXPECT_TRUE(dialog.ED_Channel->isEnabled());
  EXPECT_EQ(dialog.ChannelText(), "");
  EXPECT_EQ(dialog.VpiText(), "");
  EXPECT_EQ(dialog.VciText(), "");
  EXPECT_EQ(dialog.EncapsulationText(), "LLC");

  const int result = RunModal([this] {
    dialog.ED_Channel->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(dialog.ED_Channel, "3");  // full: moves on to VPI
    Settle();
    EXPECT_TRUE(dialog.ED_VPI->hasFocus());
    QTest::keyClicks(dialog.ED_VPI, "0");
    QTest::keyClick(dialog.ED_VPI, Qt::Key_Tab);
    QTest::keyClicks(dialog.ED_VCI, "35");
    dialog.CB_Encapsulation->setCurrentIndex(1);
    QTest::mouseClick(dialog.BT_OK, Qt::LeftButton);
  });
  EXPECT_EQ(result, TDLG_Connection::kModalResultOk);
  EXPECT_EQ(dialog.ChannelText(), "3");
  EXPECT_EQ(dialog.VpiText(), "0");
  EXPECT_EQ(dialog.VciText(), "35");
  EXPECT_EQ(dialog.EncapsulationText(), "VC Mux");
  EXPECT_TRUE(prompts.boxes.empty());
}

TEST_F(ConnectionDialog, CancelEscapeAndTheCloseBoxGiveCancel) {
  const std::function<void(TDLG_Connection&)> ways[] = {
      [](TDLG_Connection& d) { QTest::mouseClick(d.BT_Cancel, Qt::LeftButton); },
      [](TDLG_Connection& d) { QTest::keyClick(&d, Qt::Key_Escape); },
      [](TDLG_Connection& d) { d.close(); },
  };
  for (const auto& way : ways) {
    dialog.PrepareAdd();
    EXPECT_EQ(RunModal([this, &way] { way(dialog); }), TDLG_Connection::kModalResultCancel);
  }
}

TEST_F(ConnectionDialog, BoxesRefuseValuesOutsideTheirBounds) {
  struct Case {
    TEdit* TDLG_Connection::*box;
    const char* typed;
    const char* kept;  // what the box holds once typing is done
    const char* message;
  };
  const Case cases[] = {
      {&TDLG_Connection::ED_Channel, "9", "9", "(QxCommon) Please enter a number between 1 and 8!"},
      {&TDLG_Connection::ED_Channel, "0", "0", "(QxCommon) Please enter a number between 1 and 8!"},
      {&TDLG_Connection::ED_Channel, "12", "1", nullptr},  // one character only
      {&TDLG_Connection::ED_VPI, "256", "256",
       "(QxCommon) Please enter a number between 0 and 255!"},
      {&TDLG_Connection::ED_VCI, "65536", "65536",
       "(QxCommon) Please enter a number between 0 and 65535!"},
      {&TDLG_Connection::ED_VCI, "6a5", "65", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    dialog.PrepareAdd();
    prompts.boxes.clear();
    RunModal([this, &c] {
      TEdit* box = dialog.*c.box;
      box->setFocus(Qt::MouseFocusReason);
      QTest::keyClicks(box, c.typed);
      EXPECT_EQ(box->text(), c.kept);
      Settle();  // a full box moves on and is checked
      if (c.message == nullptr) {
        EXPECT_TRUE(prompts.boxes.empty());
        return;
      }
      ASSERT_EQ(prompts.boxes.size(), 1u);
      EXPECT_EQ(prompts.boxes[0].text, c.message);
      EXPECT_EQ(prompts.boxes[0].owner, &dialog);
      EXPECT_EQ(box->text(), "");
      EXPECT_TRUE(box->hasFocus());
    });
  }
}

TEST_F(ConnectionDialog, OkNeverClosesOnARefusedBox) {
  // A row whose values the boxes refuse (set by code, so nothing was
  // checked yet).
  dialog.PrepareUpdate("3", "300", "70000", "LLC", catalogue::EncapsulationOptions());
  const int result = RunModal([this] {
    ASSERT_TRUE(dialog.ED_VPI->hasFocus());
    // Enter closes without leaving the box: OK checks it.
    QTest::keyClick(dialog.ED_VPI, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].text, "(QxCommon) Please enter a number between 0 and 255!");
    EXPECT_TRUE(dialog.ED_VPI->hasFocus());
    EXPECT_EQ(dialog.VpiText(), "");

    // Pressing OK leaves the VCI box, which refuses its text: the click that
    // follows closes nothing, though every box would pass by then.
    QTest::mouseClick(dialog.ED_VCI, Qt::LeftButton);
    QTest::mouseClick(dialog.BT_OK, Qt::LeftButton);
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_EQ(prompts.boxes[1].text, "(QxCommon) Please enter a number between 0 and 65535!");
    EXPECT_TRUE(dialog.ED_VCI->hasFocus());

    QTest::keyClicks(dialog.ED_VCI, "35");
    QTest::keyClick(dialog.ED_VCI, Qt::Key_Return);
  });
  EXPECT_EQ(result, TDLG_Connection::kModalResultOk);
  EXPECT_EQ(dialog.VciText(), "35");
}

// A box that refuses its text gets back the last text it accepted: in an
// update the row's value to begin with, then whatever passed since; after a
// later add, nothing of that row.
TEST_F(ConnectionDialog, ARefusedBoxGetsBackItsLastAcceptedText) {
  // Replaces the box's text by typing, as a user who selected it all would.
  const auto retype = [this](TEdit* box, const char* typed) {
    box->setFocus(Qt::MouseFocusReason);
    box->selectAll();
    QTest::keyClicks(box, typed);
    Settle();  // full boxes move on and are checked
  };
  dialog.PrepareUpdate("3", "8", "35", "LLC", catalogue::EncapsulationOptions());
  RunModal([&] {
    retype(dialog.ED_VPI, "300");
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(dialog.VpiText(), "8");
    EXPECT_TRUE(dialog.ED_VPI->hasFocus());
    retype(dialog.ED_VCI, "70000");
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_EQ(dialog.VciText(), "35");
    // A text that passed becomes the one put back.
    retype(dialog.ED_VPI, "12");
    QTest::keyClick(dialog.ED_VPI, Qt::Key_Tab);
    retype(dialog.ED_VPI, "256");
    ASSERT_EQ(prompts.boxes.size(), 3u);
    EXPECT_EQ(dialog.VpiText(), "12");
  });
  prompts.boxes.clear();
  dialog.PrepareAdd();
  RunModal([&] {
    retype(dialog.ED_Channel, "9");
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(dialog.ChannelText(), "");
    retype(dialog.ED_VPI, "256");
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_EQ(dialog.VpiText(), "");
  });
}

TEST_F(ConnectionDialog, UpdateShowsTheRowAndLocksTheChannel) {
  struct Case {
    const char* encapsulation;
    int index;
  };
  const Case cases[] = {{"VC Mux", 1}, {"llc", 0}, {"ATM", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encapsulation);
    dialog.PrepareUpdate("3", "8", "35", c.encapsulation, catalogue::EncapsulationOptions());
    EXPECT_FALSE(dialog.ED_Channel->isEnabled());
    EXPECT_EQ(dialog.ChannelText(), "3");
    EXPECT_EQ(dialog.VpiText(), "8");
    EXPECT_EQ(dialog.VciText(), "35");
    EXPECT_EQ(dialog.CB_Encapsulation->currentIndex(), c.index);
  }
  const int result = RunModal([this] {
    EXPECT_TRUE(dialog.ED_VPI->hasFocus());  // the locked channel is passed over
    QTest::keyClicks(dialog.ED_Channel, "5");
    QTest::keyClick(dialog.ED_VPI, Qt::Key_Backspace);
    QTest::keyClicks(dialog.ED_VPI, "9");
    QTest::keyClick(dialog.ED_VPI, Qt::Key_Return);
  });
  EXPECT_EQ(result, TDLG_Connection::kModalResultOk);
  EXPECT_EQ(dialog.ChannelText(), "3");
  EXPECT_EQ(dialog.VpiText(), "9");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
