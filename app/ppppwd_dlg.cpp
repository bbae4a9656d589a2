/*
 * Builds a fixed-size form in code, with two labelled edits filled from the constructor's
 * arguments, and turns the way it closes into one of two result numbers. The constructor does the
 * whole layout and wiring; ShowModal then runs the dialog. The edits are children of the dialog,
 * so a caller must take their texts after ShowModal returns and before the dialog object is
 * destroyed.
 */
#include "app/ppppwd_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "app/form_style.h"
#include "binding/edit_box.h"

TDLG_PPPPWD::TDLG_PPPPWD(const QString& example_user_name, const QString& placeholder_password,
                         QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("DLG_PPPPWD"));
  setWindowTitle(QStringLiteral("Enter the username and password"));
  setFont(FormFont());
  // The children have fixed coordinates and no layout manager, so changing this size moves none of
  // them. The edits end at 84 + 157 = 241 of the 259 pixels.
  setFixedSize(259, 148);

  Label1 = new QLabel(QStringLiteral("Please enter your user name and password for the"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(16, 12, 236, 13);
  Label2 = new QLabel(QStringLiteral("PPPoA/PPPoE connection."), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setGeometry(16, 28, 236, 13);

  LB_Username = new QLabel(QStringLiteral("User name:"), this);
  LB_Username->setGeometry(16, 58, 64, 13);
  ED_Username = new TEdit(this);
  ED_Username->setText(example_user_name);
  ED_Username->setObjectName(QStringLiteral("ED_Username"));
  ED_Username->setGeometry(84, 54, 157, 21);
  LB_Username->setBuddy(ED_Username);

  LB_Password = new QLabel(QStringLiteral("Password"), this);
  LB_Password->setGeometry(16, 86, 64, 13);
  ED_Password = new TEdit(this);
  ED_Password->setText(placeholder_password);
  ED_Password->setObjectName(QStringLiteral("ED_Password"));
  ED_Password->setGeometry(84, 82, 157, 21);
  ED_Password->SetPasswordChar('*');
  LB_Password->setBuddy(ED_Password);

  BT_Ok = new QPushButton(QStringLiteral("OK"), this);
  BT_Ok->setObjectName(QStringLiteral("BT_Ok"));
  BT_Ok->setGeometry(92, 114, 75, 25);
  BT_Ok->setDefault(true);
  // accept() ends exec() with QDialog::Accepted, the one value that ShowModal maps to
  // kModalResultOk.
  connect(BT_Ok, &QPushButton::clicked, this, &QDialog::accept);

  // The button comes first, so Enter at once accepts the pre-filled texts.
  setTabOrder(BT_Ok, ED_Username);
  setTabOrder(ED_Username, ED_Password);
  BT_Ok->setFocus();

  CentreOnDesktop(this);
}

int TDLG_PPPPWD::ShowModal() {
  return exec() == QDialog::Accepted ? kModalResultOk : kModalResultCancel;
}
