// The diagnostic dialog's writes to the modem: storing the credentials and
// the channel table, the reboot with its progress window, "Save" with its
// question, and the questions asked when the dialog closes.

#include <QPointer>
#include <QStatusBar>
#include <QTimer>

#include <exception>

#include "app/catalogue/catalogue.h"
#include "app/diagnostic_dlg.h"
#include "app/progress_window.h"
#include "binding/edit_box.h"
#include "binding/message_prompts.h"
#include "binding/qx_mvcp_request2edits.h"
#include "mvcp/request.h"

namespace {

void SetAction(QxMVCPRequest& action, int value) {
  action.Variables().Item(0).value = std::to_string(value);
  action.Set();
}

}  // namespace

void TDLG_Diagnostic::StoreSequence() {
  if (brand_no_ != 1) {
    // Synchronous from the first store on, so later refreshes read the
    // credentials synchronously too.
    credentials_->mode = QxMVCPRequest2Controls::kSynchronous;
    credentials_->Store(true);
  }
  QxMVCPVarList& channels = channel_request_->Variables();
  const QxMVCPVarList last_read(channels);
  diagnostics::StoreIntoChannelList(TableRows(), channels);
  try {
    channel_request_->Set();
  } catch (...) {
    // The modem refused the table or never answered: it still holds what
    // was last read, so the table keeps counting as unsaved and "Save"
    // stays on offer.
    channels.Assign(last_read);
    throw;
  }
  SetAction(*action_request_, catalogue::kActionStore);
}

void TDLG_Diagnostic::RebootSequence() {
  SetAction(*action_request_, catalogue::kActionReboot);
  QPointer<TProgressWindow> window =
      OpenProgressWindow(this, QString::fromLatin1(kRebootingMessage), kProgressWidth);
  reboot_wait_(kRebootWaitMs);
  delete window.data();
}

bool TDLG_Diagnostic::AskYesNo(const char* caption, const char* text) {
  return ShowMessageBox(this, text, MessageButtons::kYesNo, MessageIcon::kQuestion,
                        QString::fromLatin1(caption)) == kMessageResultYes;
}

void TDLG_Diagnostic::BT_SaveClick() {
  if (closing_ || busy_ > 0 || action_request_ == nullptr || !HasUnsavedChanges()) return;
  BusyScope busy(this);
  try {
    StoreSequence();
    ED_Username->SetModified(false);
    ED_Password->SetModified(false);
    if (AskYesNo(kRebootQuestionCaption, kRebootQuestion)) {
      RebootSequence();
      saved_not_rebooted_ = false;
    } else {
      saved_not_rebooted_ = true;
    }
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TDLG_Diagnostic::FormClose() {
  closing_ = true;
  CheckSaveTimer->stop();
  UpdateSequenceButtons();
  try {
    if (action_request_ != nullptr && HasUnsavedChanges()) {
      if (AskYesNo(kSaveQuestionCaption, kSaveQuestion)) {
        StoreSequence();
        RebootSequence();
      }
    } else if (saved_not_rebooted_ && AskYesNo(kRebootQuestionCaption, kRebootQuestion)) {
      RebootSequence();
    }
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
  DestroyBindings();
  closed_ = true;
}
