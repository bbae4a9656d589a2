#pragma once

// TDLG_Diagnostic: the tabbed dialog the main window opens from its setup
// picture. Eight pages (user details, line tests, the ATM channel table,
// ADSL, ATM, AAL5, Ethernet, versions), each filled from a catalogue list
// through a request binding; a refresh that runs the line tests and reads
// every page; the channel table's add, delete and update; saving the PPP
// credentials and the channels into the modem, rebooting it, and the
// questions asked when the dialog closes.
//
// The dialog is modeless. It refreshes once by itself (a message it posts
// to itself when it is made) and then only on "Refresh".
//
// Nested waits: the synchronous requests, the questions, the connection
// dialog and the reboot wait all run the event loop, so the user (or the
// main window) may try to close the dialog while one of them waits. Such a
// close is put off until the sequence that waits has ended, with a word in
// the status bar; then the dialog closes as asked. Objects the waiting
// sequence uses are never destroyed under it.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/diagnostics/channel_table.h"

class QCloseEvent;
class QEvent;
class QLabel;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTableWidget;
class QTimer;
class QxMVCPRequest;
class QxMVCPRequest2Edits;
class QxMVCPVarList;
class TDLG_Connection;
class TEdit;
struct QxMVCPError;

namespace diagnostics {
class LineTestSequence;
}

class TDLG_Diagnostic : public QWidget {
  Q_OBJECT
 public:
  // The message the dialog posts to itself for its first refresh.
  static constexpr int kFirstRefreshMessage = 0x8263;
  static constexpr int kCheckSaveIntervalMs = 100;
  // How long the modem is given to restart after the reboot command.
  static constexpr int kRebootWaitMs = 16000;
  static constexpr int kProgressWidth = 400;

  static constexpr const char* kRebootQuestionCaption = "Reboot device";
  static constexpr const char* kRebootQuestion =
      "You have saved some changes. The changes are not valid until that the device is "
      "rebooted.\n Do you want to reboot the device?";
  static constexpr const char* kSaveQuestionCaption = "Save changes";
  static constexpr const char* kSaveQuestion =
      "You have changed some data!\n Do you want to save the changes and reboot the device?";
  static constexpr const char* kRebootingMessage =
      "The device is rebooting. Please wait a moment and you will be connected shortly.";
  // Shown while a close waits for the sequence in progress.
  static constexpr const char* kCloseDeferredMessage =
      "Waiting for the modem; the dialog closes when the current step has ended.";

  // `owner`: the main window (may be null); `brand_no`: BrandNo as start-up
  // read it (1 hides the user details and the third line test).
  TDLG_Diagnostic(QWidget* owner, int brand_no);
  ~TDLG_Diagnostic() override;

  // Frame.
  QStatusBar* StatusBar;
  QWidget* Panel1;
  QPushButton* BT_Refresh;
  QPushButton* BT_Add;
  QPushButton* BT_Delete;
  QPushButton* BT_Update;
  QPushButton* BT_Save;
  QTabWidget* PageControl;
  QTimer* CheckSaveTimer;

  // Pages, in tab order.
  QWidget* TS_PPPoE;
  QWidget* TS_Diagnostic;
  QWidget* TS_Connection;
  QWidget* TS_ADSL;
  QWidget* TS_ATM;
  QWidget* TS_AAL5;
  QWidget* TS_Ethernet;
  QWidget* TS_Version;

  // "User Details"
  TEdit* ED_Username;
  TEdit* ED_Password;
  // "Diagnostic"
  QLabel* ST_TestingADSL;
  QLabel* ST_TestingATM;
  QLabel* LB_TestingAuth;
  QLabel* ST_TestingAuth;
  // "Connection": caption = channel, then VPI, VCI, encapsulation, Rx, Tx.
  QTableWidget* LV_Connection;
  // "ADSL"
  QLabel* ST_DriverMode;
  QLabel* LB_DataPath;
  QLabel* ST_DataPath;
  QLabel* ST_Upstream;
  QLabel* ST_Downstream;
  QLabel* ST_UpAttenuation;
  QLabel* ST_DownAttenuation;
  QLabel* ST_UpSNRMargin;
  QLabel* ST_DownSNRMargin;
  QLabel* ST_UpOutputPower;
  QLabel* ST_DownOutputPower;
  QLabel* ST_FEC;
  QLabel* ST_CRC;
  QLabel* ST_HEC;
  // "ATM"
  QLabel* ST_ATMRxCells;
  QLabel* ST_ATMTxCells;
  QLabel* ST_ATMDroppedCells;
  // "AAL5"
  QLabel* ST_AAL5RxPackets;
  QLabel* ST_AAL5TxPackets;
  QLabel* ST_AAL5CRCErrors;
  // "Ethernet"
  QLabel* ST_EthernetRxPackets;
  QLabel* ST_EthernetTxPackets;
  // "Version"
  QLabel* ST_DriverVersion;
  QLabel* ST_RuntimeVersion;

  // Handlers.
  void BT_RefreshClick();
  void BT_AddClick();
  void BT_DeleteClick();
  void BT_UpdateClick();
  void BT_SaveClick();
  void PageControlChange();
  void CheckSaveTimerTimer();
  void ChannelListReply(const QxMVCPError& result, const QxMVCPVarList& values);

  // The channel table or the credential boxes differ from what was last
  // read from (or written to) the modem.
  bool HasUnsavedChanges() const;

  // The channel table's rows as texts.
  diagnostics::ChannelTable TableRows() const;

  // Saved, and the reboot declined.
  bool SavedNotRebooted() const { return saved_not_rebooted_; }
  // Asynchronous answers (channel table, pages, credentials) still to come.
  int OutstandingReads() const;
  // Refreshes started so far, the first one included.
  int RefreshCount() const { return refresh_count_; }
  // Told at the end of each refresh, whatever its outcome; start-up hands
  // the refreshes to the line history through it.
  using RefreshObserver = std::function<void()>;
  void SetRefreshObserver(RefreshObserver observer) { refresh_observer_ = std::move(observer); }
  // A handler that may wait for the modem or the user is running.
  bool Busy() const { return busy_ > 0; }
  // The close handling has run: the bindings and the connection dialog are gone.
  bool Closed() const { return closed_; }
  TDLG_Connection* ConnectionDialog() const { return connection_.get(); }
  // How the reboot wait (kRebootWaitMs, the progress window on the dialog)
  // passes: WaitMilliseconds as made; tests see the wait asked for and pass
  // a shorter one. Must not be empty.
  using RebootWait = std::function<void(int wait_ms)>;
  void SetRebootWait(RebootWait wait) { reboot_wait_ = std::move(wait); }

 protected:
  void customEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Counts a handler that may run the event loop; when the last one ends,
  // the buttons come back and a close asked for meanwhile goes ahead.
  class BusyScope {
   public:
    explicit BusyScope(TDLG_Diagnostic* dialog);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    TDLG_Diagnostic* dialog_;
  };

  // Layout of the frame and of each page.
  void BuildFrame();
  void BuildUserDetailsPage();
  void BuildDiagnosticPage();
  void BuildConnectionPage();
  void BuildAdslPage();
  void BuildAtmPage();
  void BuildAal5Page();
  void BuildEthernetPage();
  void BuildVersionPage();

  void FormCreate();
  void FormClose();
  void DestroyBindings();

  void RunLineTests();
  void ShowLineTestFields(const diagnostics::LineTestSequence& sequence);
  void ReadChannelTable();
  void SetTableRows(const diagnostics::ChannelTable& rows);
  void SetRow(int row, const diagnostics::ChannelRow& values);
  // The index of the selected row, or -1.
  int SelectedRow() const;
  void StoreSequence();
  void RebootSequence();
  bool AskYesNo(const char* caption, const char* text);
  void ShowError(const std::string& text);
  void UpdateSequenceButtons();

  int brand_no_;
  RebootWait reboot_wait_;

  // Plain requests: the PPPoA probe, the channel table, the action.
  std::unique_ptr<QxMVCPRequest> pppoa_probe_;
  std::unique_ptr<QxMVCPRequest> channel_request_;
  std::unique_ptr<QxMVCPRequest> action_request_;
  std::unique_ptr<TDLG_Connection> connection_;
  // The ten bindings.
  std::unique_ptr<QxMVCPRequest2Edits> credentials_;
  std::unique_ptr<QxMVCPRequest2Edits> sync_test_;
  std::unique_ptr<QxMVCPRequest2Edits> oam_test_;
  std::unique_ptr<QxMVCPRequest2Edits> auth_test_;
  std::unique_ptr<QxMVCPRequest2Edits> isp_test_;
  std::unique_ptr<QxMVCPRequest2Edits> adsl_page_;
  std::unique_ptr<QxMVCPRequest2Edits> atm_page_;
  std::unique_ptr<QxMVCPRequest2Edits> aal5_page_;
  std::unique_ptr<QxMVCPRequest2Edits> ethernet_page_;
  std::unique_ptr<QxMVCPRequest2Edits> version_page_;

  RefreshObserver refresh_observer_;
  bool saved_not_rebooted_ = false;
  int channel_reads_ = 0;
  int refresh_count_ = 0;
  int busy_ = 0;
  bool close_pending_ = false;
  bool closing_ = false;
  bool closed_ = false;
};
