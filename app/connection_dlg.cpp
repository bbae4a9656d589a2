#include "app/connection_dlg.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QWindow>

#include "app/form_style.h"
#include "binding/edit_box.h"
#include "binding/qx_edit_constraint.h"
#include "values/qx_option_list.h"

TDLG_Connection::TDLG_Connection(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("DLG_Connection"));
  setWindowTitle(QStringLiteral("Input connection information"));
  setFont(FormFont());
  setFixedSize(361, 109);
  // Where it was designed on the desktop.
  move(165, 105);

  LB_Channel = new QLabel(QStringLiteral("Channel:"), this);
  LB_Channel->setGeometry(12, 14, 48, 13);
  ED_Channel = new TEdit(this);
  ED_Channel->setObjectName(QStringLiteral("ED_Channel"));
  ED_Channel->setGeometry(100, 10, 33, 21);
  LB_Channel->setBuddy(ED_Channel);
  LB_ChannelRange = new QLabel(QStringLiteral("(1-8)"), this);
  LB_ChannelRange->setGeometry(140, 14, 32, 13);

  LB_VPI = new QLabel(QStringLiteral("VPI:"), this);
  LB_VPI->setGeometry(12, 44, 32, 13);
  ED_VPI = new TEdit(this);
  ED_VPI->setObjectName(QStringLiteral("ED_VPI"));
  ED_VPI->setGeometry(100, 40, 49, 21);
  LB_VPI->setBuddy(ED_VPI);

  LB_VCI = new QLabel(QStringLiteral("VCI:"), this);
  LB_VCI->setGeometry(164, 44, 28, 13);
  ED_VCI = new TEdit(this);
  ED_VCI->setObjectName(QStringLiteral("ED_VCI"));
  ED_VCI->setGeometry(196, 40, 57, 21);
  LB_VCI->setBuddy(ED_VCI);

  LB_Encapsulation = new QLabel(QStringLiteral("Encapsulation:"), this);
  LB_Encapsulation->setGeometry(12, 78, 86, 13);
  // A drop-down list: a choice of the items, no typed text.
  CB_Encapsulation = new QComboBox(this);
  CB_Encapsulation->setObjectName(QStringLiteral("CB_Encapsulation"));
  CB_Encapsulation->setEditable(false);
  CB_Encapsulation->setGeometry(100, 74, 153, 21);
  LB_Encapsulation->setBuddy(CB_Encapsulation);

  BT_OK = new QPushButton(QStringLiteral("OK"), this);
  BT_OK->setObjectName(QStringLiteral("BT_OK"));
  BT_OK->setGeometry(272, 10, 75, 25);
  BT_OK->setDefault(true);
  BT_Cancel = new QPushButton(QStringLiteral("Cancel"), this);
  BT_Cancel->setObjectName(QStringLiteral("BT_Cancel"));
  BT_Cancel->setGeometry(272, 42, 75, 25);

  setTabOrder(ED_Channel, ED_VPI);
  setTabOrder(ED_VPI, ED_VCI);
  setTabOrder(ED_VCI, CB_Encapsulation);
  setTabOrder(CB_Encapsulation, BT_OK);
  setTabOrder(BT_OK, BT_Cancel);

  connect(BT_OK, &QPushButton::clicked, this, &TDLG_Connection::BT_OKClick);
  connect(BT_Cancel, &QPushButton::clicked, this, [this] { done(kModalResultCancel); });

  FormCreate();
}

TDLG_Connection::~TDLG_Connection() {
  FormDestroy();
}

void TDLG_Connection::FormCreate() {
  // A refused box gets back the last text it accepted; PrepareAdd and
  // PrepareUpdate seed those texts, so what comes back is this channel's
  // (the row's value in an update), never an earlier add's or update's.
  constraints_ = std::make_unique<QxEditConstraint>(this, true);
  constraints_->AddConstraint(kChannelConstraint, ED_Channel);
  constraints_->AddConstraint(kVpiConstraint, ED_VPI);
  constraints_->AddConstraint(kVciConstraint, ED_VCI);
}

void TDLG_Connection::FormDestroy() {
  constraints_.reset();
}

void TDLG_Connection::BT_OKClick() {
  // The mouse press already ran the check of the box it left; when that
  // refused its text the user is back in the box and the click closes
  // nothing. Enter closes without leaving the box, so every box is checked
  // here as leaving it would.
  if (constraints_->FailedChecks() != failed_checks_before_input_) return;
  for (TEdit* edit : {ED_Channel, ED_VPI, ED_VCI}) {
    if (edit->isEnabled() && !constraints_->CheckEdit(edit)) return;
  }
  done(kModalResultOk);
}

void TDLG_Connection::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Input reaches the dialog's window before the focus moves for it.
  QCoreApplication::instance()->installEventFilter(this);
}

void TDLG_Connection::hideEvent(QHideEvent* event) {
  QCoreApplication::instance()->removeEventFilter(this);
  QDialog::hideEvent(event);
}

bool TDLG_Connection::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  const bool our_window = watched == windowHandle();
  const auto* widget = qobject_cast<const QWidget*>(watched);
  const bool our_widget = widget != nullptr && widget->window() == this;
  // Mouse presses only as the window sees them: by the time a widget gets
  // one, the focus has already moved for it.
  if ((type == QEvent::MouseButtonPress && our_window) ||
      (type == QEvent::KeyPress && (our_window || our_widget))) {
    failed_checks_before_input_ = constraints_->FailedChecks();
  }
  return QDialog::eventFilter(watched, event);
}

void TDLG_Connection::PrepareAdd() {
  ED_Channel->setEnabled(true);
  ED_Channel->setText(QString());
  ED_VPI->setText(QString());
  ED_VCI->setText(QString());
  CB_Encapsulation->setCurrentIndex(CB_Encapsulation->count() > 0 ? 0 : -1);
  SeedAcceptedTexts();
}

void TDLG_Connection::SeedAcceptedTexts() {
  for (TEdit* edit : {ED_Channel, ED_VPI, ED_VCI}) constraints_->SeedAcceptedText(edit);
}

void TDLG_Connection::PrepareUpdate(const std::string& channel, const std::string& vpi,
                                    const std::string& vci, const std::string& encapsulation,
                                    const QxOptionList& options) {
  ED_Channel->setEnabled(false);
  ED_Channel->SetText(channel);
  ED_VPI->SetText(vpi);
  ED_VCI->SetText(vci);
  const int index = options.FindByText(encapsulation);
  CB_Encapsulation->setCurrentIndex(index >= 0 && index < CB_Encapsulation->count() ? index : 0);
  SeedAcceptedTexts();
}

int TDLG_Connection::ShowModal() {
  return exec() == kModalResultOk ? kModalResultOk : kModalResultCancel;
}

std::string TDLG_Connection::ChannelText() const {
  return ED_Channel->Text();
}

std::string TDLG_Connection::VpiText() const {
  return ED_VPI->Text();
}

std::string TDLG_Connection::VciText() const {
  return ED_VCI->Text();
}

std::string TDLG_Connection::EncapsulationText() const {
  return CB_Encapsulation->currentText().toLatin1().toStdString();
}
