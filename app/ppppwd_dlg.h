#pragma once

// TDLG_PPPPWD: the small modal prompt for the PPP user name and password
// that start-up shows until the credentials have once been stored in the
// modem. It talks to nobody; start-up reads its two edits after it closes.
// It checks nothing, except that its edit boxes refuse characters the modem's
// 8-bit texts cannot hold, as every edit box of the utility does: a name
// typed with one would otherwise reach the modem with a "?" in its place.

#include <QDialog>

class QLabel;
class QPushButton;
class TEdit;

class TDLG_PPPPWD : public QDialog {
 public:
  // Modal results as the start-up sequence tests them.
  static constexpr int kModalResultOk = 1;
  static constexpr int kModalResultCancel = 2;

  // `example_user_name` and `placeholder_password` pre-fill the edits.
  TDLG_PPPPWD(const QString& example_user_name, const QString& placeholder_password,
              QWidget* owner = nullptr);

  // Shows the dialog modally: kModalResultOk when closed with the OK button,
  // kModalResultCancel when closed any other way (the close box, Escape).
  int ShowModal();

  QLabel* Label1;
  QLabel* Label2;
  QPushButton* BT_Ok;
  QLabel* LB_Username;
  TEdit* ED_Username;
  QLabel* LB_Password;
  TEdit* ED_Password;
};
