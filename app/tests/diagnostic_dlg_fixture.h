#pragma once

// What the diagnostic dialog's tests share: the application, a simulated
// modem on the private network of the test binary, the client, recording
// message boxes (every question is answered at once, No unless the test
// queues answers), and helpers that open a dialog, drive its connection
// dialog and set the modem's channel table behind the dialog's back.
//
// Waits run the event loop until a condition holds; their bounds only keep
// a broken build from hanging and are never what a test checks.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "app/connection_dlg.h"
#include "app/diagnostic_dlg.h"
#include "app/progress_window.h"
#include "binding/edit_box.h"
#include "binding/testing/recording_prompts.h"
#include "mvcp/client.h"
#include "mvcp/device.h"
#include "mvcp/request.h"
#include "platform/testing/test_application.h"
#include "sim/sim_segment.h"

namespace diagnostics {
// Rows print as texts in failure messages.
inline void PrintTo(const ChannelRow& row, std::ostream* out) {
  *out << "{" << row.channel << ", " << row.vpi << ", " << row.vci << ", " << row.encapsulation
       << ", " << row.rx_packets << ", " << row.tx_packets << "}";
}
}  // namespace diagnostics

namespace diagnostic_test {

inline constexpr int kWaitMs = 15000;
// The reboot wait of the dialogs under test, instead of 16 s.
inline constexpr int kShortRebootWaitMs = 400;

struct ChannelSetting {
  int channel;
  const char* vpi;
  const char* vci;
  const char* encapsulation;  // "LLC" or "VC Mux"
};

class DiagnosticDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::TestApplication<QApplication>();
    catalogue::Build();
  }

  static qbxsim::SimSegmentOptions ModemOptions() {
    return qbxsim::SimSegmentOptions::ConnectedQuiet();
  }

  void SetUp() override {
    owner_ = std::make_unique<QObject>();
    client_ = new QxMVCPClient(owner_.get());
    StartModem(ModemOptions());
  }

  void TearDown() override {
    dialogs_.clear();
    owner_.reset();
    modem_.reset();
  }

  void StartModem(const qbxsim::SimSegmentOptions& options) {
    modem_.reset();
    modem_ = std::make_unique<qbxsim::SimSegment>(options);
    std::string error;
    ASSERT_TRUE(modem_->Start(&error)) << error;
    QxMVCPDevice::Current() = QxMVCPDevice{modem_->MacText(Modem()), "pelto"};
  }

  int Modem() const { return modem_->ModemIndex(0); }

  // A dialog as the main window shows it, after its first refresh and
  // every answer that refresh started.
  TDLG_Diagnostic& Open(int brand_no = 0) {
    dialogs_.push_back(std::make_unique<TDLG_Diagnostic>(nullptr, brand_no));
    TDLG_Diagnostic& dialog = *dialogs_.back();
    dialog.SetRebootWait(ShortRebootWait());
    dialog.show();
    EXPECT_TRUE(WaitForRefreshes(dialog, 1));
    return dialog;
  }

  // Notes the reboot wait a dialog asks for and passes a short one instead,
  // with the event loop running as the real wait runs it.
  TDLG_Diagnostic::RebootWait ShortRebootWait() {
    return [this](int wait_ms) {
      reboot_waits_ms_.push_back(wait_ms);
      WaitMilliseconds(kShortRebootWaitMs);
    };
  }

  static bool Settled(const TDLG_Diagnostic& dialog) {
    return !dialog.Busy() && dialog.OutstandingReads() == 0;
  }

  static bool WaitForRefreshes(const TDLG_Diagnostic& dialog, int count) {
    return QTest::qWaitFor([&] { return dialog.RefreshCount() >= count && Settled(dialog); },
                           kWaitMs);
  }

  // Clicks "Refresh" and waits for every answer it started.
  static void Refresh(TDLG_Diagnostic& dialog) {
    const int before = dialog.RefreshCount();
    dialog.BT_Refresh->click();
    EXPECT_TRUE(WaitForRefreshes(dialog, before + 1));
  }

  static std::string Text(const QLabel* label) { return label->text().toLatin1().toStdString(); }
  static std::string Status(const TDLG_Diagnostic& dialog) {
    return dialog.StatusBar->currentMessage().toLatin1().toStdString();
  }

  // Fills the connection dialog once it is on the screen and closes it
  // with OK (or Cancel). Empty texts leave a box as it was prepared.
  static void AnswerConnectionDialog(TDLG_Diagnostic& dialog, std::string channel, std::string vpi,
                                     std::string vci, int encapsulation, bool ok = true) {
    TDLG_Connection* connection = dialog.ConnectionDialog();
    QTimer::singleShot(0, connection, [=] {
      if (!channel.empty()) connection->ED_Channel->SetText(channel);
      if (!vpi.empty()) connection->ED_VPI->SetText(vpi);
      if (!vci.empty()) connection->ED_VCI->SetText(vci);
      connection->CB_Encapsulation->setCurrentIndex(encapsulation);
      if (ok) {
        connection->BT_OK->click();
      } else {
        connection->BT_Cancel->click();
      }
    });
  }

  // Typing as the user types: the box has the focus and marks itself modified.
  static void Type(TEdit* edit, const char* text) {
    edit->setFocus();
    QTest::keyClicks(edit, QString::fromLatin1(text));
  }

  static void SelectRow(TDLG_Diagnostic& dialog, const std::string& channel) {
    const int row = diagnostics::FindRow(dialog.TableRows(), channel);
    ASSERT_GE(row, 0) << "no row " << channel;
    dialog.LV_Connection->selectRow(row);
  }

  // Writes channels into the modem's running settings through a request of
  // the test's own; channels not named are cleared (VPI 0, VCI 0).
  void SetModemChannels(const std::vector<ChannelSetting>& settings) {
    QxMVCPRequest request;
    request.Variables().Assign(QxMVCPVarList(catalogue::ChannelList()));
    for (int n = 1; n <= catalogue::kChannelCount; ++n) {
      request.Variables().Item(catalogue::ChannelIndex(n, catalogue::kChannelVpi)).value = "0";
      request.Variables().Item(catalogue::ChannelIndex(n, catalogue::kChannelVci)).value = "0";
      request.Variables().Item(catalogue::ChannelIndex(n, catalogue::kChannelEncapsulation)).value =
          "LLC";
    }
    for (const ChannelSetting& s : settings) {
      request.Variables().Item(catalogue::ChannelIndex(s.channel, catalogue::kChannelVpi)).value =
          s.vpi;
      request.Variables().Item(catalogue::ChannelIndex(s.channel, catalogue::kChannelVci)).value =
          s.vci;
      request.Variables()
          .Item(catalogue::ChannelIndex(s.channel, catalogue::kChannelEncapsulation))
          .value = s.encapsulation;
    }
    request.Set();
  }

  void SetModemCredentials(const std::string& user_name, const std::string& password) {
    QxMVCPRequest request;
    request.Variables().Assign(QxMVCPVarList(catalogue::CredentialsList()));
    request.Variables().Item(0).value = user_name;
    request.Variables().Item(1).value = password;
    request.Set();
  }

  // "Action" 3 then 1: the modem keeps its running settings and boots
  // with them, which is when its line starts using them.
  void KeepAndReboot() {
    QxMVCPRequest action;
    action.Variables().Assign(QxMVCPVarList(catalogue::ActionList()));
    for (const char* value : {"3", "1"}) {
      action.Variables().Item(0).value = value;
      action.Set();
    }
  }

  // The reboot progress window open on `dialog`, if any.
  static TProgressWindow* ProgressWindowOn(QWidget* dialog) {
    for (QFrame* frame : dialog->findChildren<QFrame*>(QStringLiteral("ProgressWindow"))) {
      if (auto* window = dynamic_cast<TProgressWindow*>(frame)) return window;
    }
    return nullptr;
  }

  // The texts of the message boxes shown so far.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const MessageBoxRequest& box : prompts_.boxes) {
      texts.push_back(box.text.toLatin1().toStdString());
    }
    return texts;
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> captions;
    for (const MessageBoxRequest& box : prompts_.boxes) {
      captions.push_back(box.caption.toLatin1().toStdString());
    }
    return captions;
  }

  RecordingPrompts prompts_;
  std::unique_ptr<QObject> owner_;
  QxMVCPClient* client_ = nullptr;
  std::unique_ptr<qbxsim::SimSegment> modem_;
  std::vector<std::unique_ptr<TDLG_Diagnostic>> dialogs_;
  // Every reboot wait the dialogs asked for, in milliseconds.
  std::vector<int> reboot_waits_ms_;
};

}  // namespace diagnostic_test
