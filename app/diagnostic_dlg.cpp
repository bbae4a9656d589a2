/*
 * Builds the modem diagnostic dialog, runs its refreshes and holds back a close while a handler
 * still waits. The constructor lays out the widgets, wires the signals and lets FormCreate make
 * the bindings; an event posted there starts the first refresh once the event loop runs. A refresh
 * runs the line tests one at a time, then reads the channel table and the pages, partly through
 * asynchronous requests whose answers arrive later. Handlers that may run the event loop hold a
 * BusyScope, and the shared busy_ count decides whether the buttons work and whether closeEvent
 * may go ahead.
 */
#include "app/diagnostic_dlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <exception>

#include "app/artwork.h"
#include "app/catalogue/catalogue.h"
#include "app/connection_dlg.h"
#include "app/diagnostics/line_test_sequence.h"
#include "app/progress_window.h"
#include "binding/edit_box.h"
#include "binding/option_list_widgets.h"
#include "binding/qx_mvcp_request2edits.h"
#include "mvcp/packet.h"
#include "mvcp/request.h"

namespace {

using diagnostics::LineTestField;
using diagnostics::LineTestStep;

// Indices into PageControl, so they must follow the order in which the tabs are added.
constexpr int kUserDetailsPage = 0;
constexpr int kDiagnosticPage = 1;

// A binding of the dialog: its list, its mode, the status bar as output.
std::unique_ptr<QxMVCPRequest2Edits> MakeBinding(QWidget* form, const QxMVCPVarDescriptor* list,
                                                 std::uint8_t mode, QStatusBar* status) {
  auto binding = std::make_unique<QxMVCPRequest2Edits>(form);
  binding->mode = mode;
  binding->Request().Variables().Assign(QxMVCPVarList(list));
  binding->SetStatusOutput(status);
  return binding;
}

// Binds by position: the first label shows item 0 of the binding's list, the second item 1, and so
// on. The labels must therefore stand in the order of the catalogue list, or values appear under
// the wrong captions.
void BindFields(QxMVCPRequest2Edits& binding, std::initializer_list<QLabel*> fields) {
  int index = 0;
  for (QLabel* field : fields) binding.BindStaticText(index++, 0, field);
}

QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Scopes nest by counting, so a handler started inside another one's wait does not release the
// buttons when it ends.
TDLG_Diagnostic::BusyScope::BusyScope(TDLG_Diagnostic* dialog) : dialog_(dialog) {
  ++dialog_->busy_;
  dialog_->UpdateSequenceButtons();
}

// Only the outermost scope acts: with busy_ at 2 the inner one leaves 1 and returns, the outer one
// reaches 0, restores the buttons and carries out a postponed close. The flag is cleared first so
// that the close is scheduled once, and the timer is tied to the dialog, so the call is dropped if
// the dialog is destroyed before it fires.
TDLG_Diagnostic::BusyScope::~BusyScope() {
  if (--dialog_->busy_ > 0) return;
  dialog_->UpdateSequenceButtons();
  if (dialog_->close_pending_) {
    dialog_->close_pending_ = false;
    // Once the handler that waited has returned all the way.
    QTimer::singleShot(0, dialog_, [dialog = dialog_] { dialog->close(); });
  }
}

TDLG_Diagnostic::TDLG_Diagnostic(QWidget* owner, int brand_no)
    : QWidget(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                         Qt::CustomizeWindowHint),
      brand_no_(brand_no),
      reboot_wait_(WaitMilliseconds) {
  EnsureArtwork();
  BuildFrame();
  if (owner != nullptr) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(owner->frameGeometry().center());
    move(frame.topLeft());
  }
  // Connected before FormCreate, so that a page change made there already reaches
  // PageControlChange.
  connect(BT_Refresh, &QPushButton::clicked, this, &TDLG_Diagnostic::BT_RefreshClick);
  connect(BT_Add, &QPushButton::clicked, this, &TDLG_Diagnostic::BT_AddClick);
  connect(BT_Delete, &QPushButton::clicked, this, &TDLG_Diagnostic::BT_DeleteClick);
  connect(BT_Update, &QPushButton::clicked, this, &TDLG_Diagnostic::BT_UpdateClick);
  connect(BT_Save, &QPushButton::clicked, this, &TDLG_Diagnostic::BT_SaveClick);
  connect(PageControl, &QTabWidget::currentChanged, this, &TDLG_Diagnostic::PageControlChange);
  connect(CheckSaveTimer, &QTimer::timeout, this, &TDLG_Diagnostic::CheckSaveTimerTimer);
  FormCreate();
}

TDLG_Diagnostic::~TDLG_Diagnostic() {
  // Destroyed without having been closed (its owner went first): the same
  // order as the close, without the questions. The bindings' waits run the
  // event loop: the handlers stay away meanwhile.
  closing_ = true;
  CheckSaveTimer->stop();
  DestroyBindings();
}

// If a step throws, the message goes to the status bar and the members not yet made stay null; the
// other methods test for that.
void TDLG_Diagnostic::FormCreate() {
  CheckSaveTimer->start();
  try {
    pppoa_probe_ = std::make_unique<QxMVCPRequest>();
    pppoa_probe_->Variables().Assign(QxMVCPVarList(catalogue::AuthTestList()));

    credentials_ = MakeBinding(this, catalogue::CredentialsList(),
                               QxMVCPRequest2Controls::kAsynchronous, StatusBar);
    credentials_->BindEdits(0, 0, "%s", {ED_Username});
    credentials_->BindEdits(1, 0, "%s", {ED_Password});

    const auto test_binding = [this](const QxMVCPVarDescriptor* list, QLabel* field) {
      auto binding = MakeBinding(this, list, QxMVCPRequest2Controls::kSynchronous, StatusBar);
      binding->BindStaticText(0, 0, field);
      return binding;
    };
    sync_test_ = test_binding(catalogue::SyncTestList(), ST_TestingADSL);
    oam_test_ = test_binding(catalogue::OamTestList(), ST_TestingATM);
    auth_test_ = test_binding(catalogue::AuthTestList(), ST_TestingAuth);
    // Shares its label with auth_test_; RunLineTests reads the label right after each test, before
    // the other can overwrite it.
    isp_test_ = test_binding(catalogue::IspTestList(), ST_TestingAuth);

    connection_ = std::make_unique<TDLG_Connection>(this);
    channel_request_ = std::make_unique<QxMVCPRequest>();
    channel_request_->Variables().Assign(QxMVCPVarList(catalogue::ChannelList()));
    // The combo box is filled from the same options that BT_UpdateClick hands to PrepareUpdate, so
    // an index found in the options is also the combo box index.
    FillItems(catalogue::EncapsulationOptions(), connection_->CB_Encapsulation);

    adsl_page_ =
        MakeBinding(this, catalogue::AdslList(), QxMVCPRequest2Controls::kSynchronous, StatusBar);
    BindFields(*adsl_page_, {ST_DriverMode, ST_DataPath, ST_Upstream, ST_Downstream,
                             ST_UpAttenuation, ST_DownAttenuation, ST_UpSNRMargin, ST_DownSNRMargin,
                             ST_UpOutputPower, ST_DownOutputPower, ST_FEC, ST_CRC, ST_HEC});
    atm_page_ =
        MakeBinding(this, catalogue::AtmList(), QxMVCPRequest2Controls::kAsynchronous, StatusBar);
    BindFields(*atm_page_, {ST_ATMRxCells, ST_ATMTxCells, ST_ATMDroppedCells});
    aal5_page_ =
        MakeBinding(this, catalogue::Aal5List(), QxMVCPRequest2Controls::kAsynchronous, StatusBar);
    BindFields(*aal5_page_, {ST_AAL5RxPackets, ST_AAL5TxPackets, ST_AAL5CRCErrors});
    ethernet_page_ = MakeBinding(this, catalogue::EthernetList(),
                                 QxMVCPRequest2Controls::kAsynchronous, StatusBar);
    BindFields(*ethernet_page_, {ST_EthernetRxPackets, ST_EthernetTxPackets});
    version_page_ = MakeBinding(this, catalogue::VersionList(),
                                QxMVCPRequest2Controls::kAsynchronous, StatusBar);
    BindFields(*version_page_, {ST_DriverVersion, ST_RuntimeVersion});

    action_request_ = std::make_unique<QxMVCPRequest>();
    action_request_->Variables().Assign(QxMVCPVarList(catalogue::ActionList()));

    saved_not_rebooted_ = false;
    if (brand_no_ == 1) {
      // The page is hidden, not removed, so the indices of the other pages stay the same.
      PageControl->setTabVisible(kUserDetailsPage, false);
      PageControl->setCurrentIndex(kDiagnosticPage);
    } else {
      PageControl->setCurrentIndex(kUserDetailsPage);
    }
    // Posted as the last step, so a creation that failed midway starts no refresh, and the refresh
    // runs only after the constructor has returned. The event queue owns the event.
    QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(kFirstRefreshMessage)));
  } catch (const std::exception& e) {
    StatusBar->showMessage(QString::fromLatin1(e.what()));
  }
}

void TDLG_Diagnostic::customEvent(QEvent* event) {
  if (event->type() == static_cast<QEvent::Type>(kFirstRefreshMessage)) {
    BT_RefreshClick();
    return;
  }
  QWidget::customEvent(event);
}

void TDLG_Diagnostic::BT_RefreshClick() {
  // A dialog built only in part (its creation failed) has nothing to read with.
  if (closing_ || busy_ > 0 || version_page_ == nullptr) return;
  BusyScope busy(this);
  ++refresh_count_;
  try {
    RunLineTests();
    // The answer replaces all rows, so the table is not read over edits that have not been saved.
    if (!HasUnsavedChanges()) ReadChannelTable();
    // This binding is synchronous and waits for its answer; the four below are asynchronous, and
    // OutstandingReads counts them until they are answered.
    adsl_page_->Refresh(MVCP_CMD_GET);
    for (QxMVCPRequest2Edits* page :
         {atm_page_.get(), aal5_page_.get(), ethernet_page_.get(), version_page_.get()}) {
      page->Refresh(MVCP_CMD_GET);
    }
  } catch (const std::exception& e) {
    StatusBar->showMessage(QString::fromLatin1(e.what()));
  }
  // Outside the try block, so it is called after a failed refresh too. The scope is still open
  // here, so a close requested by the observer is put off.
  if (refresh_observer_) refresh_observer_();
}

// Drives the sequence as a loop of Next, request, Report: the sequence picks the next step from
// what was reported, so each step must report before Next is called again.
void TDLG_Diagnostic::RunLineTests() {
  diagnostics::LineTestSequence sequence(brand_no_);
  if (!sequence.AuthRowVisible()) {
    LB_TestingAuth->hide();
    ST_TestingAuth->hide();
  }
  ShowLineTestFields(sequence);
  for (LineTestStep step = sequence.Next(); step != LineTestStep::kDone; step = sequence.Next()) {
    switch (step) {
      case LineTestStep::kProbePppoa:
        pppoa_probe_->Get();
        sequence.Report(pppoa_probe_->Variables().Item(0).value);
        break;
      case LineTestStep::kReadCredentials:
        credentials_->Refresh(MVCP_CMD_GET);
        // The credentials arrive asynchronously, so there is no result yet; the empty report just
        // moves the sequence on.
        sequence.Report({});
        break;
      case LineTestStep::kSyncTest:
        sync_test_->Refresh(MVCP_CMD_GET);
        // The binding writes its result into the label, and the label's text is what the sequence
        // judges.
        sequence.Report(ST_TestingADSL->text().toLatin1().toStdString());
        break;
      case LineTestStep::kOamTest:
        oam_test_->Refresh(MVCP_CMD_GET);
        sequence.Report(ST_TestingATM->text().toLatin1().toStdString());
        break;
      case LineTestStep::kAuthenticationTest:
        auth_test_->Refresh(MVCP_CMD_GET);
        sequence.Report(ST_TestingAuth->text().toLatin1().toStdString());
        break;
      case LineTestStep::kIspTest:
        isp_test_->Refresh(MVCP_CMD_GET);
        sequence.Report(ST_TestingAuth->text().toLatin1().toStdString());
        break;
      case LineTestStep::kDone:
        break;
    }
    ShowLineTestFields(sequence);
  }
}

// A caption or field the sequence has no text for keeps what its label already shows.
void TDLG_Diagnostic::ShowLineTestFields(const diagnostics::LineTestSequence& sequence) {
  if (const auto& caption = sequence.AuthCaption()) LB_TestingAuth->setText(Latin1(*caption));
  // Indexed by LineTestField, so the order must match that enumeration.
  QLabel* const fields[] = {ST_TestingADSL, ST_TestingATM, ST_TestingAuth};
  for (int f = 0; f < diagnostics::kLineTestFieldCount; ++f) {
    if (const auto& text = sequence.Field(static_cast<LineTestField>(f))) {
      fields[f]->setText(Latin1(*text));
    }
  }
}

void TDLG_Diagnostic::PageControlChange() {
  // Compares the page itself, not an index, so hidden or reordered tabs do not matter.
  const bool connection = PageControl->currentWidget() == TS_Connection;
  for (QPushButton* button : {BT_Add, BT_Delete, BT_Update}) button->setVisible(connection);
}

void TDLG_Diagnostic::UpdateSequenceButtons() {
  // One conversation with the modem at a time: while a refresh, a save or
  // a question waits, neither can be started again.
  const bool idle = busy_ == 0 && !closing_;
  BT_Refresh->setEnabled(idle);
  BT_Save->setEnabled(idle && HasUnsavedChanges());
}

// The channel table goes through a plain request and is counted by hand in channel_reads_; the
// bindings keep their own counts. The synchronous bindings are left out, and bindings not made or
// already destroyed count as nothing.
int TDLG_Diagnostic::OutstandingReads() const {
  int outstanding = channel_reads_;
  for (const auto* binding : {credentials_.get(), atm_page_.get(), aal5_page_.get(),
                              ethernet_page_.get(), version_page_.get()}) {
    if (binding != nullptr) outstanding += binding->OutstandingCount();
  }
  return outstanding;
}

// Ends in one of three ways: a dialog already closed accepts at once, a busy one ignores the event
// and remembers the wish in close_pending_, and an idle one runs FormClose first. When closing_ is
// set a close is already under way, so nothing more is remembered.
void TDLG_Diagnostic::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  if (closing_ || busy_ > 0) {
    // A sequence is waiting inside a handler further down the stack and
    // still uses the bindings; the close follows when it has ended.
    event->ignore();
    if (!closing_) {
      close_pending_ = true;
      StatusBar->showMessage(QString::fromLatin1(kCloseDeferredMessage));
    }
    return;
  }
  FormClose();
  event->accept();
}

// Releases in the reverse order of FormCreate. Resetting an empty pointer does nothing, so this
// also works after a partial creation or a second time. The plain requests are not touched here
// and live as long as the dialog.
void TDLG_Diagnostic::DestroyBindings() {
  version_page_.reset();
  ethernet_page_.reset();
  aal5_page_.reset();
  atm_page_.reset();
  adsl_page_.reset();
  connection_.reset();
  isp_test_.reset();
  auth_test_.reset();
  oam_test_.reset();
  sync_test_.reset();
  credentials_.reset();
}
