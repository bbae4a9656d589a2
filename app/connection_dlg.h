#pragma once

// TDLG_Connection: the small modal dialog that asks for one ATM channel
// (number, VPI, VCI, encapsulation) when the user adds or updates a row of
// the diagnostic dialog's channel table. It does not talk to the modem; the
// caller prepares it (PrepareAdd, PrepareUpdate), shows it and reads its
// fields after it closes. The three boxes are constrained while the user
// types and when each box is left.

#include <QDialog>

#include <memory>
#include <string>

class QComboBox;
class QLabel;
class QPushButton;
class QxEditConstraint;
class QxOptionList;
class TEdit;

class TDLG_Connection : public QDialog {
 public:
  static constexpr int kModalResultOk = 1;
  static constexpr int kModalResultCancel = 2;

  static constexpr const char* kChannelConstraint = "%u{n1x8l1a}";
  static constexpr const char* kVpiConstraint = "%u{n0x255l3a}";
  static constexpr const char* kVciConstraint = "%u{n0x65535l5a}";

  // `owner`: the diagnostic dialog; the encapsulation items are its to fill.
  explicit TDLG_Connection(QWidget* owner = nullptr);
  ~TDLG_Connection() override;

  // Before an add: channel box enabled and empty, VPI and VCI empty, the
  // first encapsulation.
  void PrepareAdd();
  // Before an update: the channel shown and not editable, the row's VPI and
  // VCI, the encapsulation whose text the options know (else the first).
  void PrepareUpdate(const std::string& channel, const std::string& vpi, const std::string& vci,
                     const std::string& encapsulation, const QxOptionList& options);

  // Shows the dialog modally: kModalResultOk when closed with OK,
  // kModalResultCancel otherwise (Cancel, the close box, Escape).
  int ShowModal();

  // The fields as the caller reads them.
  std::string ChannelText() const;
  std::string VpiText() const;
  std::string VciText() const;
  std::string EncapsulationText() const;

  QxEditConstraint& Constraints() { return *constraints_; }

  QLabel* LB_Channel;
  QLabel* LB_ChannelRange;
  QLabel* LB_VPI;
  QLabel* LB_VCI;
  QLabel* LB_Encapsulation;
  TEdit* ED_Channel;
  TEdit* ED_VPI;
  TEdit* ED_VCI;
  QComboBox* CB_Encapsulation;
  QPushButton* BT_OK;
  QPushButton* BT_Cancel;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void FormDestroy();
  void BT_OKClick();
  // The boxes' present texts become the ones put back after a refusal.
  void SeedAcceptedTexts();

  std::unique_ptr<QxEditConstraint> constraints_;
  // Failed box checks counted before the input now being handled: a mouse
  // press on OK moves the focus out of a box first, and when that box then
  // refuses its text the click that follows closes nothing.
  int failed_checks_before_input_ = 0;
};
