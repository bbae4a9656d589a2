// The diagnostic dialog's pages and refresh against the simulated modem:
// the form, the first refresh, BrandNo 1, the channel buttons, a modem that
// does not answer, a refresh beside unsaved edits, every field beside what
// the modem serves, the line tests, and closing while a wait is running
// (the dialog's own close, and the main window's).

#include <QGroupBox>
#include <QHeaderView>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>

#include "app/clickable_label.h"
#include "app/line_recorder.h"
#include "app/main_form.h"
#include "app/startup_ui.h"
#include "app/tests/diagnostic_dlg_fixture.h"
#include "history/history_store.h"
#include "platform/messages.h"

namespace diagnostic_test {
namespace {

using catalogue::ChannelIndex;

// Requests one refresh sends: PPPoA probe, credentials, the three tests,
// the channel table and the five pages (four for BrandNo 1 without probe,
// credentials and third test).
constexpr std::uint64_t kRequestsPerRefresh = 11;
constexpr std::uint64_t kRequestsPerBrandOneRefresh = 8;

// Builds the dialog directly and runs no event loop before the blank-field checks. The posted
// refresh therefore cannot fill the fields first, and what is tested is the form as loaded.
TEST_F(DiagnosticDialogTest, FormAtLoad) {
  TDLG_Diagnostic dialog(nullptr, 0);
  EXPECT_EQ(dialog.windowTitle(), "Diagnostic Dialog");
  EXPECT_EQ(dialog.size(), QSize(507, 340));
  // Panel and status bar meet the form's edges: 445 + 62 = 507 is the width, 321 + 19 = 340 the
  // height. A change to one of these sizes has to be matched in the others.
  EXPECT_EQ(dialog.Panel1->geometry(), QRect(445, 0, 62, 321));
  EXPECT_EQ(dialog.StatusBar->geometry(), QRect(0, 321, 507, 19));

  const char* const pages[][2] = {{"TS_PPPoE", "User Details"},
                                  {"TS_Diagnostic", "Diagnostic"},
                                  {"TS_Connection", "Connection"},
                                  {"TS_ADSL", "ADSL"},
                                  {"TS_ATM", "ATM"},
                                  {"TS_AAL5", "AAL5"},
                                  {"TS_Ethernet", "Ethernet"},
                                  {"TS_Version", "Version"}};
  // Asserted, because the loop below dereferences widget(i), which is null for an index past the
  // last page.
  ASSERT_EQ(dialog.PageControl->count(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(dialog.PageControl->widget(i)->objectName(), pages[i][0]);
    EXPECT_EQ(dialog.PageControl->tabText(i), pages[i][1]);
  }
  EXPECT_EQ(dialog.PageControl->currentWidget(), dialog.TS_PPPoE);

  // Every value field: a blank static text with a sunken border, until the
  // first refresh (posted, so not run yet).
  const char* const fields[] = {"ST_TestingADSL",
                                "ST_TestingATM",
                                "ST_TestingAuth",
                                "ST_DriverMode",
                                "ST_DataPath",
                                "ST_Upstream",
                                "ST_Downstream",
                                "ST_UpAttenuation",
                                "ST_DownAttenuation",
                                "ST_UpSNRMargin",
                                "ST_DownSNRMargin",
                                "ST_UpOutputPower",
                                "ST_DownOutputPower",
                                "ST_FEC",
                                "ST_CRC",
                                "ST_HEC",
                                "ST_ATMRxCells",
                                "ST_ATMTxCells",
                                "ST_ATMDroppedCells",
                                "ST_AAL5RxPackets",
                                "ST_AAL5TxPackets",
                                "ST_AAL5CRCErrors",
                                "ST_EthernetRxPackets",
                                "ST_EthernetTxPackets",
                                "ST_DriverVersion",
                                "ST_RuntimeVersion"};
  for (const char* name : fields) {
    // Looked up by object name, so a field renamed in the form fails here with its name in the
    // message. The assertion stops the test before a null pointer is used.
    const auto* field = dialog.findChild<QLabel*>(QString::fromLatin1(name));
    ASSERT_NE(field, nullptr) << name;
    EXPECT_TRUE(field->text().isEmpty()) << name;
    EXPECT_EQ(field->frameShadow(), QFrame::Sunken) << name;
  }
  EXPECT_EQ(dialog.ED_Password->echoMode(), QLineEdit::Password);
  // One "*" a character, not the style's own mask.
  const QString password = dialog.ED_Password->text();
  // Six characters, but seven bytes in UTF-8 because of the accented one: six asterisks show that
  // the mask counts characters. The former text is put back afterwards.
  dialog.ED_Password->setText(QStringLiteral("s3cr\u00E9t"));
  EXPECT_EQ(dialog.ED_Password->displayText(), QStringLiteral("******"));
  dialog.ED_Password->setText(password);
  EXPECT_EQ(dialog.LB_TestingAuth->text(), "Testing authentication with server");

  // Captions as the modem's makers spelled them.
  const auto captions = [](QWidget* page) {
    // findChildren searches the whole subtree, so labels nested in group boxes are found too. A
    // group box's caption is its title and not a QLabel, hence the second loop.
    QStringList texts;
    for (const QLabel* label : page->findChildren<QLabel*>()) texts << label->text();
    for (const QGroupBox* group : page->findChildren<QGroupBox*>()) texts << group->title();
    return texts;
  };
  // QStringList::contains compares whole entries, so a caption has to match to the letter.
  // Correcting the spelling in the form would fail these two lines.
  EXPECT_TRUE(captions(dialog.TS_ATM).contains("Trasmitted Cells"));
  EXPECT_TRUE(captions(dialog.TS_AAL5).contains("Tansmitted Packets"));
  for (const char* text : {"Link Information", "Line Rate (Kbps)", "DMT Layer", "Line Error",
                           "Line Attenuation", "Noise Margin", "Output Power"}) {
    EXPECT_TRUE(captions(dialog.TS_ADSL).contains(text)) << text;
  }
  const QStringList version = captions(dialog.TS_Version);
  for (const char* text : {"1.0", "QBX-460E Diagnostics", "Version 1.0  (Build  2003/07/02)"}) {
    EXPECT_TRUE(version.contains(text)) << text;
  }

  // The trailing blanks belong to the expected header texts, as the comparison is exact.
  const char* const columns[] = {"Channel",       "VPI        ",      "VCI        ",
                                 "Encapsulation", "Rx Packets      ", "Tx Packets      "};
  // Asserted first, since horizontalHeaderItem returns null for a column that does not exist and
  // the loop dereferences it.
  ASSERT_EQ(dialog.LV_Connection->columnCount(), 6);
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(dialog.LV_Connection->horizontalHeaderItem(c)->text(), columns[c]);
  }
  EXPECT_EQ(dialog.LV_Connection->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(dialog.LV_Connection->editTriggers(), QAbstractItemView::NoEditTriggers);

  EXPECT_TRUE(dialog.CheckSaveTimer->isActive());
  EXPECT_EQ(dialog.CheckSaveTimer->interval(), 100);
  // All eight tabs in one row, in sight, captions whole.
  dialog.show();
  const QTabBar* tabs = dialog.PageControl->tabBar();
  EXPECT_FALSE(tabs->usesScrollButtons());
  // Tab 7 is the last one: if its right edge fits, so do the tabs to its left, and a top equal to
  // that of tab 0 rules out a second row.
  EXPECT_LE(tabs->tabRect(7).right(), dialog.PageControl->width());
  EXPECT_EQ(tabs->tabRect(7).top(), tabs->tabRect(0).top());

  QComboBox* encapsulation = dialog.ConnectionDialog()->CB_Encapsulation;
  // The order matters as well as the texts: index 0 has to be LLC and index 1 VC Mux for code that
  // selects by index.
  ASSERT_EQ(encapsulation->count(), 2);
  EXPECT_EQ(encapsulation->itemText(0), "LLC");
  EXPECT_EQ(encapsulation->itemText(1), "VC Mux");
}

TEST_F(DiagnosticDialogTest, OpeningRunsExactlyOneRefresh) {
  TDLG_Diagnostic& dialog = Open();
  // Counted on both sides: the dialog tells how many refreshes it ran, the modem how many requests
  // reached it. A second refresh would bring the modem's count to 22.
  EXPECT_EQ(dialog.RefreshCount(), 1);
  EXPECT_EQ(modem_->Stats().requests, kRequestsPerRefresh);
  EXPECT_EQ(Text(dialog.ST_TestingADSL), "OK");
  EXPECT_EQ(Text(dialog.ST_TestingATM), "OK");
  // The factory settings hold no credentials.
  EXPECT_EQ(Text(dialog.ST_TestingAuth), "Failure");
  EXPECT_TRUE(dialog.BT_Refresh->isEnabled());
  // Long enough for CheckSaveTimer, with its 100 ms interval, to fire about three times. Neither
  // the timer nor a second refresh may have reached the modem by then.
  QTest::qWait(300);
  EXPECT_EQ(dialog.RefreshCount(), 1);
  EXPECT_EQ(modem_->Stats().requests, kRequestsPerRefresh);
}

TEST_F(DiagnosticDialogTest, BrandOneHasNoUserDetailsAndTwoTests) {
  TDLG_Diagnostic& dialog = Open(1);
  // The page is hidden, not removed: after a removal index 0 would be the visible Diagnostic page
  // and this check would fail. The other pages so keep their indexes.
  EXPECT_FALSE(dialog.PageControl->isTabVisible(0));
  EXPECT_EQ(dialog.PageControl->currentWidget(), dialog.TS_Diagnostic);
  // isHidden tells that the widget itself was hidden. A false isVisible could also come from a
  // parent that is not on screen.
  EXPECT_TRUE(dialog.LB_TestingAuth->isHidden());
  EXPECT_TRUE(dialog.ST_TestingAuth->isHidden());
  EXPECT_EQ(Text(dialog.ST_TestingADSL), "OK");
  EXPECT_EQ(Text(dialog.ST_TestingATM), "OK");
  EXPECT_EQ(modem_->Stats().requests, kRequestsPerBrandOneRefresh);

  // Saving sends the channels and never the credentials.
  dialog.ED_Username->SetText("typed");
  // Marked as edited, so that the dialog has a reason to send the name. Without the mark, an empty
  // username in the modem would prove little.
  dialog.ED_Username->SetModified(true);
  AnswerConnectionDialog(dialog, "4", "8", "48", 0);
  dialog.BT_AddClick();
  dialog.BT_SaveClick();
  // The modem's channel array starts at zero, so channel 4 is at index 3. The running and the
  // stored configuration are both checked: the save has to take effect and also be kept.
  EXPECT_EQ(modem_->RunningConfig(Modem()).channels[3].vci, 48u);
  EXPECT_EQ(modem_->RunningConfig(Modem()).ppp_username, "");
  EXPECT_EQ(modem_->Stored(Modem()).channels[3].vci, 48u);
}

TEST_F(DiagnosticDialogTest, ChannelButtonsShowOnlyOnTheConnectionPage) {
  TDLG_Diagnostic& dialog = Open();
  for (int page = 0; page < dialog.PageControl->count(); ++page) {
    dialog.PageControl->setCurrentIndex(page);
    // The expected state comes from the page widget and not from a tab number, so reordering the
    // tabs leaves this test valid.
    const bool connection = dialog.PageControl->currentWidget() == dialog.TS_Connection;
    SCOPED_TRACE(dialog.PageControl->tabText(page).toStdString());
    EXPECT_EQ(dialog.BT_Add->isVisible(), connection);
    EXPECT_EQ(dialog.BT_Delete->isVisible(), connection);
    EXPECT_EQ(dialog.BT_Update->isVisible(), connection);
    EXPECT_TRUE(dialog.BT_Refresh->isVisible());
    EXPECT_TRUE(dialog.BT_Save->isVisible());
  }
}

TEST_F(DiagnosticDialogTest, ModemOffEndsTheRefreshWithTheTimeOut) {
  TDLG_Diagnostic& dialog = Open();
  const std::string mode = Text(dialog.ST_DriverMode);
  // With an empty text here, the last comparison of this test would also pass for a field that had
  // been blank all along.
  ASSERT_FALSE(mode.empty());
  modem_->Stop();
  // The click returns only after the refresh has ended, time-out included, so the status bar can
  // be read on the next line without a wait.
  dialog.BT_Refresh->click();
  EXPECT_EQ(Status(dialog), MvcpMessage(MVCP_ERR_TIMEOUT));
  EXPECT_TRUE(dialog.BT_Refresh->isEnabled());
  // The probe failed first: every later field keeps its text.
  EXPECT_EQ(Text(dialog.ST_TestingADSL), "OK");
  EXPECT_EQ(Text(dialog.ST_DriverMode), mode);
}

TEST_F(DiagnosticDialogTest, RefreshKeepsUnsavedChannelEditsButReadsCredentialsAgain) {
  TDLG_Diagnostic& dialog = Open();
  // Adds channel 3 in the dialog only. It is not saved, so the modem does not know of it.
  AnswerConnectionDialog(dialog, "3", "1", "33", 1);
  dialog.BT_AddClick();
  Type(dialog.ED_Username, "me");
  ASSERT_TRUE(dialog.HasUnsavedChanges());
  // The modem changes behind the dialog's back.
  SetModemChannels({{1, "0", "35", "LLC"}, {4, "8", "48", "LLC"}});
  SetModemCredentials("bob", "pw");
  // Taken after the changes above, as the base for the count at the end: the refresh should add 11
  // - 1 = 10 requests.
  const std::uint64_t requests = modem_->Stats().requests;

  Refresh(dialog);
  const diagnostics::ChannelTable rows = dialog.TableRows();
  // Channel 3 is the unsaved row. The modem has channel 4 by now, and its absence here shows that
  // the refresh left the edited table alone.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].channel, "1");
  EXPECT_EQ(rows[1].channel, "3");
  // The typed "me" is gone: unlike the table, the credentials are read over an edit, and the
  // modified mark goes with it. What still counts as unsaved is the added channel.
  EXPECT_EQ(dialog.ED_Username->text(), "bob");
  EXPECT_FALSE(dialog.ED_Username->Modified());
  EXPECT_TRUE(dialog.HasUnsavedChanges());
  // Everything but the channel table was read.
  EXPECT_EQ(modem_->Stats().requests, requests + kRequestsPerRefresh - 1);
}

// Every field beside the value the modem holds for the same id, read at
// the same instant (the modem's clock stands still): option texts for
// modes and tests, decimal numbers for counters.
TEST_F(DiagnosticDialogTest, FieldsShowWhatTheModemServes) {
  std::uint64_t now_ms = 0;
  qbxsim::SimSegmentOptions options = ModemOptions();
  // The clock reads now_ms through a reference, so assigning to the variable moves the modem's
  // time. Between assignments no counter can grow while the dialog and the test read it.
  options.clock_ms = [&now_ms] { return now_ms; };
  StartModem(options);
  SetModemCredentials("alice", "secret");
  SetModemChannels({{2, "0", "35", "LLC"}, {6, "8", "48", "VC Mux"}});
  KeepAndReboot();
  now_ms = 90000;  // back from the reboot, the line has been up for over a minute
  TDLG_Diagnostic& dialog = Open();

  const qbxsim::SimModem& modem = modem_->Device(Modem());
  // Gives the text a field should show: takes the id at this index of the table, reads it straight
  // from the simulated device, and translates the value if the variable has an option list. The
  // dialog's own reading is not involved, so the two sides are independent.
  const auto served = [&](const QxMVCPVarDescriptor* table, int index) {
    const QxMVCPVarList list(table);
    const QxMVCPVariable& variable = list.Item(index);
    // An id the modem cannot read gives a text no field shows. An empty string instead would match
    // a field left blank and hide the failure.
    const std::string value = modem.Read(variable.id, now_ms).value_or("<unreadable>");
    return variable.option_list != nullptr ? variable.option_list->ValueToText(value) : value;
  };
  // Pairs a variable table with the labels that show it. The order of the labels is part of the
  // test: fields[i] is compared with item i of the table, so a new label has to go at the index of
  // its variable.
  struct Page {
    const QxMVCPVarDescriptor* table;
    std::vector<QLabel*> fields;
  };
  const Page pages[] = {
      {catalogue::AdslList(),
       {dialog.ST_DriverMode, dialog.ST_DataPath, dialog.ST_Upstream, dialog.ST_Downstream,
        dialog.ST_UpAttenuation, dialog.ST_DownAttenuation, dialog.ST_UpSNRMargin,
        dialog.ST_DownSNRMargin, dialog.ST_UpOutputPower, dialog.ST_DownOutputPower, dialog.ST_FEC,
        dialog.ST_CRC, dialog.ST_HEC}},
      {catalogue::AtmList(),
       {dialog.ST_ATMRxCells, dialog.ST_ATMTxCells, dialog.ST_ATMDroppedCells}},
      {catalogue::Aal5List(),
       {dialog.ST_AAL5RxPackets, dialog.ST_AAL5TxPackets, dialog.ST_AAL5CRCErrors}},
      {catalogue::EthernetList(), {dialog.ST_EthernetRxPackets, dialog.ST_EthernetTxPackets}},
      {catalogue::VersionList(), {dialog.ST_DriverVersion, dialog.ST_RuntimeVersion}},
      {catalogue::SyncTestList(), {dialog.ST_TestingADSL}},
      {catalogue::OamTestList(), {dialog.ST_TestingATM}},
      {catalogue::AuthTestList(), {dialog.ST_TestingAuth}},
  };
  for (const Page& page : pages) {
    for (int i = 0; i < static_cast<int>(page.fields.size()); ++i) {
      SCOPED_TRACE(page.fields[i]->objectName().toStdString());
      EXPECT_EQ(Text(page.fields[i]), served(page.table, i));
    }
  }
  // Counters that have grown, so the comparisons above are not of zeros.
  EXPECT_GT(std::stoul(Text(dialog.ST_ATMRxCells)), 0u);
  // "OK" needs the credentials set above. With the factory settings this test reads "Failure", as
  // the opening test shows.
  EXPECT_EQ(Text(dialog.ST_TestingAuth), "OK");

  EXPECT_EQ(dialog.ED_Username->text(), "alice");
  EXPECT_EQ(dialog.ED_Password->text(), "secret");
  const diagnostics::ChannelTable rows = dialog.TableRows();
  ASSERT_EQ(rows.size(), 2u);
  for (const diagnostics::ChannelRow& row : rows) {
    // The row's own channel number picks the variables, not its position in the table: the second
    // row is channel 6, so its cells are compared with those of channel 6.
    const int n = std::stoi(row.channel);
    SCOPED_TRACE(row.channel);
    // Listed in the order of a channel's variables, since the loop uses the same offset for the
    // cell and for ChannelIndex. A variable added to the channel needs a cell here, or the loop
    // would read past the end of the array.
    const std::string cells[] = {row.vpi, row.vci, row.encapsulation, row.rx_packets,
                                 row.tx_packets};
    for (int offset = 0; offset < catalogue::kVariablesPerChannel; ++offset) {
      EXPECT_EQ(cells[offset], served(catalogue::ChannelList(), ChannelIndex(n, offset)));
    }
  }
}

TEST_F(DiagnosticDialogTest, LineTestsFollowTheModemsLine) {
  // One state of the modem and the texts the three line tests should show for it. A fresh modem
  // and dialog are made for each case, so no state carries over.
  struct Case {
    const char* name;
    bool pppoa;
    // With 0 the line is up when the dialog opens. The 600000 of the first case is ten minutes, so
    // there the refresh finds the line still down.
    std::uint32_t connect_ms;
    bool credentials;
    bool no_channel_with_vci;
    const char* adsl;
    const char* atm;
    const char* auth_caption;
    const char* auth;  // null: whatever the modem's ISP test reads
  };
  // The tests build on each other. A failed ADSL test turns the two after it into "Skip", a failed
  // ATM test only the last one. Missing credentials give "Failure" in the last test alone, because
  // the two before it passed.
  const Case cases[] = {
      {"line down", false, 600000, true, false, "Failure", "Skip",
       "Testing authentication with server", "Skip"},
      {"no credentials", false, 0, false, false, "OK", "OK", "Testing authentication with server",
       "Failure"},
      {"credentials", false, 0, true, false, "OK", "OK", "Testing authentication with server",
       "OK"},
      {"no channel answers the OAM ping", false, 0, true, true, "OK", "Failure",
       "Testing authentication with server", "Skip"},
      {"PPPoA", true, 0, true, false, "OK", "OK", "PPPoA Status", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets go of the previous case's dialog before StartModem replaces the modem it was talking
    // to.
    dialogs_.clear();
    qbxsim::SimSegmentOptions options = ModemOptions();
    options.pppoa = c.pppoa;
    options.connect_ms = c.connect_ms;
    // No reboot time, so the modem answers again as soon as KeepAndReboot has restarted it.
    options.reboot_ms = 0;
    StartModem(options);
    if (c.credentials) SetModemCredentials("alice", "secret");
    // An empty channel table leaves no VCI to ping, which is what makes the ATM test fail although
    // the line is up.
    if (c.no_channel_with_vci) SetModemChannels({});
    KeepAndReboot();
    TDLG_Diagnostic& dialog = Open();
    EXPECT_EQ(Text(dialog.ST_TestingADSL), c.adsl);
    EXPECT_EQ(Text(dialog.ST_TestingATM), c.atm);
    EXPECT_EQ(Text(dialog.LB_TestingAuth), c.auth_caption);
    // Used where the case gives no text of its own, which is the PPPoA one. The expected text is
    // then read from the device's ISP test value and put through the same options, so this test
    // does not fix what that value is.
    const std::string isp = catalogue::IspTestOptions().ValueToText(
        modem_->Device(Modem()).Read(catalogue::kIdIspTest, modem_->NowMs()).value_or(""));
    EXPECT_EQ(Text(dialog.ST_TestingAuth), c.auth != nullptr ? c.auth : isp);
    EXPECT_FALSE(dialog.ST_TestingAuth->isHidden());
  }
}

// Closing while a refresh or a save waits for the modem: the close is put
// off with a word in the status bar, and happens once the wait has ended.
TEST_F(DiagnosticDialogTest, CloseDuringAWaitHappensWhenTheWaitEnds) {
  struct Case {
    const char* name;
    bool save;
  };
  // The same close is tried in both kinds of wait: during the requests of a refresh, and during
  // those of a save that ends in a reboot.
  for (const Case c : {Case{"refresh", false}, Case{"save and reboot", true}}) {
    SCOPED_TRACE(c.name);
    qbxsim::SimSegmentOptions options = ModemOptions();
    // Each answer takes 150 ms, so the close sent after 50 ms falls into the wait for the first
    // one.
    options.delay_ms = 150;
    StartModem(options);
    // Drops the message boxes of the previous round, so that the captions compared at the end
    // belong to this round.
    prompts_.boxes.clear();
    // On the heap, because WA_DeleteOnClose makes the dialog delete itself once a close is
    // accepted. The QPointer below turns null at that moment, which is how the test sees the
    // close.
    auto* dialog = new TDLG_Diagnostic(nullptr, 0);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->SetRebootWait(ShortRebootWait());
    QPointer<TDLG_Diagnostic> alive(dialog);
    dialog->show();
    ASSERT_TRUE(WaitForRefreshes(*dialog, 1));

    // Starts as true so that the check below fails if the timer never ran.
    bool closed_at_once = true;
    std::string status_then;
    // Fires inside the event loop that the click below runs while it waits. The close is thus
    // called in the middle of the refresh or save, on the same thread.
    QTimer::singleShot(50, dialog, [&] {
      closed_at_once = dialog->close();
      status_then = Status(*dialog);
    });
    if (c.save) {
      AnswerConnectionDialog(*dialog, "5", "1", "40", 0);
      dialog->BT_AddClick();
      // The answer has to be in place before the save, which asks about the reboot while
      // BT_SaveClick is still running.
      prompts_.answers = {kMessageResultYes};
      dialog->BT_SaveClick();
    } else {
      dialog->BT_Refresh->click();
    }
    // From here on only the QPointer and the local copies are used, since the put-off close may
    // already have deleted the dialog.
    EXPECT_FALSE(closed_at_once);
    EXPECT_EQ(status_then, TDLG_Diagnostic::kCloseDeferredMessage);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, kWaitMs));
    // Nothing was left unsaved, so the close itself asked nothing.
    EXPECT_EQ(Captions(),
              c.save ? std::vector<std::string>{"Reboot device"} : std::vector<std::string>{});
  }
}

TEST_F(DiagnosticDialogTest, SetupOpensADialogPerClickAndItsRefreshesGoIntoTheLineHistory) {
  // Declared first and so destroyed last: the recorder and the store below have their file in this
  // folder.
  QTemporaryDir folder;
  const std::string history = folder.filePath("history.sqlite").toStdString();
  auto recorder = std::make_shared<LineRecorder>(history, QxMVCPDevice::Current());
  // The recorder reads the modem's status on its own, after the refresh that caused it. Recorded()
  // can be compared only once no such read is pending.
  const auto settled = [&] {
    return QTest::qWaitFor([&] { return !recorder->StatusPending(); }, kWaitMs);
  };
  TFM_Main window;
  window.SetDiagnosticDialogFactory(StartupDiagnosticDialogFactory(recorder));
  QTest::mouseClick(window.Label1, Qt::LeftButton);
  QTest::mouseClick(window.IMG_Diagnostic, Qt::LeftButton);
  const auto dialogs = window.findChildren<TDLG_Diagnostic*>();
  // The label and the picture each open a dialog of their own; a second click does not bring the
  // first dialog back.
  ASSERT_EQ(dialogs.size(), 2);
  for (TDLG_Diagnostic* dialog : dialogs) {
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->PageControl->isTabVisible(0));
    EXPECT_TRUE(WaitForRefreshes(*dialog, 1));
  }
  ASSERT_TRUE(settled());
  // Two refreshes close together may share one read.
  const std::int64_t after_first = recorder->Recorded();
  EXPECT_GE(after_first, 1);
  // A refresh on its own has no other to share a read with, so here the count has to rise by
  // exactly one.
  dialogs[0]->BT_Refresh->click();
  ASSERT_TRUE(WaitForRefreshes(*dialogs[0], 2));
  ASSERT_TRUE(settled());
  EXPECT_EQ(recorder->Recorded(), after_first + 1);
  const HistoryStore store(history, HistoryStore::Access::kRead);
  // The range covers every reading. At least two have been counted by now, so the checks inside do
  // not pass merely for want of entries.
  store.ForEach(INT64_MIN, INT64_MAX, [](const Reading& r) {
    EXPECT_TRUE(r.online);
    EXPECT_TRUE(r.fields[StatusFieldIndex(catalogue::kIdDownSnrMargin)].has_value());
  });
}

// The main window closes its dialogs first, each with its own questions;
// one that waits for the modem holds the main window's close back.
TEST_F(DiagnosticDialogTest, MainWindowClosedWithADialogOpen) {
  {
    TFM_Main window;
    window.SetDiagnosticDialogFactory(StartupDiagnosticDialogFactory());
    int closed = 0;
    QObject::connect(&window, &TFM_Main::Closed, [&] { ++closed; });
    QTest::mouseClick(window.IMG_Diagnostic, Qt::LeftButton);
    QPointer<TDLG_Diagnostic> dialog = window.findChild<TDLG_Diagnostic*>();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(WaitForRefreshes(*dialog, 1));
    // Leaves an unsaved row in the dialog, which is what makes it ask a question when the main
    // window closes.
    AnswerConnectionDialog(*dialog, "6", "2", "99", 0);
    dialog->BT_AddClick();
    // One call is enough here: the dialog waits for nothing, asks its question during the call and
    // lets the window close.
    EXPECT_TRUE(window.close());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(Captions(), std::vector<std::string>{"Save changes"});
    // Either outcome is right: the closed dialog may be deleted already or still be waiting for
    // its deletion.
    EXPECT_TRUE(dialog.isNull() || dialog->Closed());
  }
  {
    qbxsim::SimSegmentOptions options = ModemOptions();
    options.delay_ms = 150;
    StartModem(options);
    TFM_Main window;
    window.SetDiagnosticDialogFactory(StartupDiagnosticDialogFactory());
    int closed = 0;
    QObject::connect(&window, &TFM_Main::Closed, [&] { ++closed; });
    bool closed_at_once = true;
    // A value no count can have, so the check for 0 below also proves that the timer ran.
    int closed_then = -1;
    // Unlike in the first block, nothing waits for the first refresh here, as the close has to
    // arrive while it is still running.
    QTest::mouseClick(window.IMG_Diagnostic, Qt::LeftButton);
    QPointer<TDLG_Diagnostic> dialog = window.findChild<TDLG_Diagnostic*>();
    ASSERT_TRUE(dialog);
    // The first refresh is waiting for the probe when the main window is closed.
    QTimer::singleShot(60, &window, [&] {
      closed_at_once = window.close();
      closed_then = closed;
    });
    // This wait runs the event loop for everything: the refresh, the close at 60 ms and the end of
    // the wait. close() is not called again, so the window has to finish the put-off close by
    // itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed == 1; }, kWaitMs));
    EXPECT_FALSE(closed_at_once);
    EXPECT_EQ(closed_then, 0);
    EXPECT_TRUE(dialog.isNull() || dialog->Closed());
  }
}

}  // namespace
}  // namespace diagnostic_test
