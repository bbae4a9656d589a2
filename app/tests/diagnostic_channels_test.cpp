// The diagnostic dialog's channel table, "Save", the reboot and the
// questions at closing, against the simulated modem.

#include <QProgressBar>

#include "app/progress_window.h"
#include "app/tests/diagnostic_dlg_fixture.h"
#include "platform/messages.h"

namespace diagnostic_test {
namespace {

using diagnostics::ChannelRow;

// Channel numbers start at 1 and the array at 0, so channel 3 is read from `channels[2]`. `n` must
// be at least 1, as 0 would wrap to a huge index. The result refers into `config`, so the calls
// below read a field from it within the same expression.
const qbxsim::AtmChannel& Channel(const qbxsim::ModemConfig& config, int n) {
  return config.channels[static_cast<std::size_t>(n - 1)];
}

// Runs the event loop until the button has the wanted state, because a timer in the dialog sets it
// some time after a change. Returns true at once if the state already holds, and false if
// `kWaitMs` runs out.
bool SaveEnabledSoon(const TDLG_Diagnostic& dialog, bool enabled) {
  return QTest::qWaitFor([&] { return dialog.BT_Save->isEnabled() == enabled; }, kWaitMs);
}

// Clicks "Save" as soon as the check timer offers it.
void ClickSave(TDLG_Diagnostic& dialog) {
  // A failed assertion here leaves only this helper: the click is skipped and the calling test
  // goes on.
  ASSERT_TRUE(SaveEnabledSoon(dialog, true));
  dialog.BT_Save->click();
}

// A row without its packet counts, which grow on a channel the line uses.
ChannelRow Settings(ChannelRow row) {
  // Both counts become empty texts, so the expected rows end in "", "".
  row.rx_packets.clear();
  row.tx_packets.clear();
  return row;
}

// Channel 5 is set before channel 2, yet the rows come out by channel number. `SetModemChannels`
// clears the channels it isn't given, so the factory channel 1 has no row. It has to run before
// `Open`, whose first refresh reads the table.
TEST_F(DiagnosticDialogTest, ModemChannelsTwoAndFiveShowInOrder) {
  SetModemChannels({{5, "8", "48", "VC Mux"}, {2, "1", "32", "LLC"}});
  TDLG_Diagnostic& dialog = Open();
  const diagnostics::ChannelTable rows = dialog.TableRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ChannelRow{"2", "1", "32", "LLC", "0", "0"}));
  EXPECT_EQ(rows[1], (ChannelRow{"5", "8", "48", "VC Mux", "0", "0"}));
  EXPECT_FALSE(dialog.HasUnsavedChanges());
}

// A refused entry shows exactly one message and leaves the rows as they were. In "no channel
// number" the empty text leaves the box as it was prepared for an add, which is empty.
TEST_F(DiagnosticDialogTest, AddAppendsARowAndRefusesWhatCannotBeStored) {
  struct Case {
    const char* name;
    std::vector<ChannelSetting> modem;
    const char* channel;
    const char* vpi;
    const char* vci;
    const char* message;  // null: the row is added
  };
  const Case cases[] = {
      {"new channel", {{1, "0", "35", "LLC"}}, "3", "8", "48", nullptr},
      {"duplicate", {{1, "0", "35", "LLC"}}, "1", "8", "48", "Channel number is duplicate!"},
      {"no channel number",
       {{1, "0", "35", "LLC"}},
       "",
       "8",
       "48",
       "(QxCommon) Empty value is not allowed!"},
      {"no VCI", {{1, "0", "35", "LLC"}}, "3", "8", "", "(QxCommon) Empty value is not allowed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's dialog goes first, so that only one dialog is open on the modem and its
    // unsaved row can't carry over.
    dialogs_.clear();
    prompts_.boxes.clear();
    SetModemChannels(c.modem);
    TDLG_Diagnostic& dialog = Open();
    const diagnostics::ChannelTable before = dialog.TableRows();
    // Must come before `BT_AddClick`, which returns only after the connection dialog has closed:
    // the queued timer fills that dialog and presses OK from inside its event loop.
    AnswerConnectionDialog(dialog, c.channel, c.vpi, c.vci, 1);
    dialog.BT_AddClick();
    if (c.message == nullptr) {
      EXPECT_TRUE(Boxes().empty());
      // The new row goes to the end with both packet counts at "0"; encapsulation index 1 is "VC
      // Mux".
      diagnostics::ChannelTable expected = before;
      expected.push_back({c.channel, c.vpi, c.vci, "VC Mux", "0", "0"});
      EXPECT_EQ(dialog.TableRows(), expected);
      EXPECT_TRUE(SaveEnabledSoon(dialog, true));
    } else {
      EXPECT_EQ(Boxes(), std::vector<std::string>{c.message});
      EXPECT_EQ(dialog.TableRows(), before);
    }
  }
}

TEST_F(DiagnosticDialogTest, AddWithEightRowsSaysChannelWithoutAskingForOne) {
  std::vector<ChannelSetting> eight;
  for (int n = 1; n <= 8; ++n) eight.push_back({n, "1", "40", "LLC"});
  SetModemChannels(eight);
  TDLG_Diagnostic& dialog = Open();
  ASSERT_EQ(dialog.TableRows().size(), 8u);
  int shown = 0;
  // Counting `finished` also catches a connection dialog that opened and closed again before the
  // checks below, which `isVisible` alone would miss.
  QObject::connect(dialog.ConnectionDialog(), &QDialog::finished, [&] { ++shown; });
  dialog.BT_AddClick();
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Channel!"});
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(dialog.ConnectionDialog()->isVisible());
}

TEST_F(DiagnosticDialogTest, DeleteAndUpdateWithoutSelectionSayNoChannelSelected) {
  TDLG_Diagnostic& dialog = Open();
  // The table keeps its one factory row, so the messages come from the missing selection and not
  // from an empty table.
  dialog.LV_Connection->clearSelection();
  dialog.BT_DeleteClick();
  dialog.BT_UpdateClick();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"No channel selected!", "No channel selected!"}));
  EXPECT_EQ(dialog.TableRows().size(), 1u);
}

TEST_F(DiagnosticDialogTest, DeletingAConfiguredChannelIsSavedAsZeros) {
  SetModemChannels({{1, "0", "35", "LLC"}, {3, "8", "48", "LLC"}});
  TDLG_Diagnostic& dialog = Open();
  ASSERT_FALSE(dialog.BT_Save->isEnabled());
  SelectRow(dialog, "3");
  dialog.BT_DeleteClick();
  EXPECT_TRUE(SaveEnabledSoon(dialog, true));
  ClickSave(dialog);  // the reboot question is answered No
  // The modem has no delete: channel 3 goes from VPI 8, VCI 48 to 0 and 0, while channel 1 keeps
  // its VCI 35.
  EXPECT_EQ(Channel(modem_->Stored(Modem()), 3).vpi, 0u);
  EXPECT_EQ(Channel(modem_->Stored(Modem()), 3).vci, 0u);
  EXPECT_EQ(Channel(modem_->Stored(Modem()), 1).vci, 35u);
  EXPECT_EQ(Captions(), std::vector<std::string>{"Reboot device"});
  EXPECT_TRUE(dialog.SavedNotRebooted());
  EXPECT_TRUE(SaveEnabledSoon(dialog, false));
}

// With one of its two numbers at zero, the removed row doesn't count as a change, unlike the 8/48
// row in the test before. The table is empty and still there is nothing to save.
TEST_F(DiagnosticDialogTest, DeletingAOneSidedChannelIsNoChange) {
  // The factory channel: VPI 0, VCI 35.
  TDLG_Diagnostic& dialog = Open();
  ASSERT_EQ(dialog.TableRows().size(), 1u);
  SelectRow(dialog, "1");
  dialog.BT_DeleteClick();
  EXPECT_TRUE(dialog.TableRows().empty());
  EXPECT_FALSE(dialog.HasUnsavedChanges());
}

TEST_F(DiagnosticDialogTest, UpdatingBackToTheModemsValuesDisablesSave) {
  TDLG_Diagnostic& dialog = Open();
  SelectRow(dialog, "1");
  // Empty texts keep the channel and VPI, so only the VCI (35 to 36) and the encapsulation change.
  AnswerConnectionDialog(dialog, "", "", "36", 1);
  dialog.BT_UpdateClick();
  EXPECT_EQ(Settings(dialog.TableRows()[0]), (ChannelRow{"1", "0", "36", "VC Mux", "", ""}));
  EXPECT_TRUE(SaveEnabledSoon(dialog, true));
  SelectRow(dialog, "1");
  // VCI 35 and index 0 ("LLC") restore the modem's own values. Table rows are compared by value,
  // so Save goes off again.
  AnswerConnectionDialog(dialog, "", "", "35", 0);
  dialog.BT_UpdateClick();
  EXPECT_TRUE(SaveEnabledSoon(dialog, false));
}

// Unlike the table, the user name counts as changed once it has been typed into, even if the text
// ends up the same.
TEST_F(DiagnosticDialogTest, TypingIntoTheUserNameEnablesSaveEvenWhenTypedBack) {
  SetModemCredentials("alice", "secret");
  TDLG_Diagnostic& dialog = Open();
  ASSERT_EQ(dialog.ED_Username->text(), "alice");
  ASSERT_FALSE(dialog.BT_Save->isEnabled());
  dialog.ED_Username->setFocus();
  // Puts the cursor behind "alice", so the "x" is appended and Backspace removes just that.
  QTest::keyClick(dialog.ED_Username, Qt::Key_End);
  Type(dialog.ED_Username, "x");
  QTest::keyClick(dialog.ED_Username, Qt::Key_Backspace);
  EXPECT_EQ(dialog.ED_Username->text(), "alice");
  EXPECT_TRUE(SaveEnabledSoon(dialog, true));
}

TEST_F(DiagnosticDialogTest, SaveThenNoThenCloseAsksOnlyToReboot) {
  TDLG_Diagnostic& dialog = Open();
  Type(dialog.ED_Username, "carol");
  ClickSave(dialog);
  EXPECT_TRUE(dialog.SavedNotRebooted());
  EXPECT_EQ(modem_->Stored(Modem()).ppp_username, "carol");
  EXPECT_FALSE(modem_->Device(Modem()).Silent(modem_->NowMs()));

  // Closing: "Reboot device" only, and Yes reboots with the progress
  // window on the dialog for the whole wait.
  prompts_.answers = {kMessageResultYes};
  bool window_seen = false;
  // Set before `close`, which doesn't return until the reboot wait is over. It fires at 200 ms of
  // the 400 ms wait, while the progress window should be up.
  QTimer::singleShot(kShortRebootWaitMs / 2, &dialog, [&] {
    const auto* window = ProgressWindowOn(&dialog);
    window_seen = window != nullptr && window->isVisible() &&
                  window->Message->text() == TDLG_Diagnostic::kRebootingMessage &&
                  window->ClientSize().width() == 410;
  });
  EXPECT_TRUE(dialog.close());
  // The first question came from the save, the second from closing. "Save changes" is absent
  // because nothing was left unsaved.
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Reboot device", "Reboot device"}));
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[1], TDLG_Diagnostic::kRebootQuestion);
  EXPECT_TRUE(window_seen);
  // The modem is given 16 s to restart (passed here in a short wait).
  EXPECT_EQ(reboot_waits_ms_, std::vector<int>{16000});
  EXPECT_TRUE(modem_->Device(Modem()).Silent(modem_->NowMs()));
  EXPECT_TRUE(dialog.Closed());
  EXPECT_EQ(ProgressWindowOn(&dialog), nullptr);
}

TEST_F(DiagnosticDialogTest, ClosingAsksAccordingToWhatIsUnsaved) {
  struct Case {
    const char* name;
    bool change;
    int answer;
    std::vector<std::string> captions;
    bool stored;
    bool rebooted;
  };
  const Case cases[] = {
      {"nothing changed", false, kMessageResultYes, {}, false, false},
      {"changed, No", true, kMessageResultNo, {"Save changes"}, false, false},
      {"changed, Yes", true, kMessageResultYes, {"Save changes"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new modem for each case, since the last one stores settings and reboots.
    StartModem(ModemOptions());
    prompts_.boxes.clear();
    // One answer is enough: Yes to "Save changes" both saves and reboots, with no separate reboot
    // question.
    prompts_.answers = {c.answer};
    TDLG_Diagnostic& dialog = Open();
    if (c.change) {
      AnswerConnectionDialog(dialog, "7", "0", "100", 0);
      dialog.BT_AddClick();
    }
    // Taken after the dialog has settled, so any later increase comes from closing.
    const std::uint64_t requests = modem_->Stats().requests;
    EXPECT_TRUE(dialog.close());
    EXPECT_EQ(Captions(), c.captions);
    if (!c.captions.empty()) {
      EXPECT_EQ(Boxes()[0], TDLG_Diagnostic::kSaveQuestion);
    }
    EXPECT_EQ(Channel(modem_->Stored(Modem()), 7).vci, c.stored ? 100u : 0u);
    EXPECT_EQ(modem_->Device(Modem()).Silent(modem_->NowMs()), c.rebooted);
    if (!c.stored) {
      EXPECT_EQ(modem_->Stats().requests, requests);
    }
    EXPECT_TRUE(dialog.Closed());
    dialogs_.clear();
  }
}

// A channel set the modem refuses: the credentials before it stay written,
// the error is shown, and the table still counts as unsaved so that it can
// be saved again (and closing still asks).
TEST_F(DiagnosticDialogTest, ARefusedChannelSetLeavesTheTableUnsaved) {
  qbxsim::SimSegmentOptions options = ModemOptions();
  options.refuse_channel_sets = true;
  StartModem(options);
  TDLG_Diagnostic& dialog = Open();
  Type(dialog.ED_Username, "dave");
  AnswerConnectionDialog(dialog, "2", "1", "32", 0);
  dialog.BT_AddClick();
  ClickSave(dialog);
  // The only box is the error: after a failed save there is no reboot question.
  EXPECT_EQ(Boxes(), std::vector<std::string>{MvcpMessage(MVCP_ERR_NOT_DONE)});
  EXPECT_EQ(modem_->RunningConfig(Modem()).ppp_username, "dave");
  EXPECT_EQ(Channel(modem_->RunningConfig(Modem()), 2).vci, 0u);
  EXPECT_FALSE(dialog.SavedNotRebooted());
  // The refresh reads the credentials back (they no longer count as typed)
  // and leaves the unsaved table as the user made it.
  Refresh(dialog);
  EXPECT_EQ(dialog.ED_Username->text(), "dave");
  EXPECT_FALSE(dialog.ED_Username->Modified());
  EXPECT_TRUE(dialog.HasUnsavedChanges());
  // Row 0 is the factory channel, so the added channel 2 is still at index 1.
  EXPECT_EQ(diagnostics::FindRow(dialog.TableRows(), "2"), 1);
  EXPECT_TRUE(SaveEnabledSoon(dialog, true));
}

// Save with Yes: the modem keeps the settings, is silent while it reboots,
// and the next refresh after the wait reads the kept table.
TEST_F(DiagnosticDialogTest, SaveAndRebootThenRefreshReadsTheKeptTable) {
  qbxsim::SimSegmentOptions options = ModemOptions();
  // The modem is back after 200 ms, before the dialog's 400 ms wait ends, so the refresh below
  // gets answers.
  options.reboot_ms = kShortRebootWaitMs / 2;
  StartModem(options);
  TDLG_Diagnostic& dialog = Open();
  Type(dialog.ED_Username, "erin");
  AnswerConnectionDialog(dialog, "4", "8", "48", 1);
  dialog.BT_AddClick();
  prompts_.answers = {kMessageResultYes};
  bool silent_during_wait = false;
  // Starts at -1 so that a missing progress window can't pass for a bar at 0.
  int bar_at_start = -1;
  // At 100 ms the modem is still inside its 200 ms of silence.
  QTimer::singleShot(kShortRebootWaitMs / 4, &dialog, [&] {
    silent_during_wait = modem_->Device(Modem()).Silent(modem_->NowMs());
    if (const auto* window = ProgressWindowOn(&dialog)) {
      bar_at_start = window->ProgressBar->value();
    }
  });
  ClickSave(dialog);
  EXPECT_TRUE(silent_during_wait);
  EXPECT_EQ(reboot_waits_ms_, std::vector<int>{16000});
  EXPECT_EQ(bar_at_start, 0);
  EXPECT_FALSE(dialog.SavedNotRebooted());
  EXPECT_EQ(ProgressWindowOn(&dialog), nullptr);
  EXPECT_EQ(modem_->Stored(Modem()).ppp_username, "erin");
  EXPECT_EQ(Channel(modem_->Stored(Modem()), 4).vci, 48u);

  Refresh(dialog);
  // The modem's start counts as the first boot and the reboot as the second.
  EXPECT_EQ(modem_->Device(Modem()).BootCount(), 2);
  const diagnostics::ChannelTable rows = dialog.TableRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Settings(rows[1]), (ChannelRow{"4", "8", "48", "VC Mux", "", ""}));
  EXPECT_EQ(dialog.ED_Username->text(), "erin");
  EXPECT_FALSE(dialog.HasUnsavedChanges());
}

}  // namespace
}  // namespace diagnostic_test
