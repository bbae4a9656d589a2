#pragma once

// TEdit: the utility's edit box, a QLineEdit with what the forms of the
// original desktop framework gave every edit and the constraints rely on:
//
// - OnChange and OnExit are single handlers that can be read and replaced
//   (so a constraint can keep the previous one and call it), not signals.
//   OnChange runs after every change of the text, typed or set by code.
//   OnExit runs once each time the focus moves from the box to another
//   control of the window: by mouse, Tab, Shift+Tab, a shortcut or code.
//   A window losing activation (a message box, another window) is not an
//   exit; the box is left when the focus next moves inside the window.
// - Tag, a free integer, and Modified, set by the user's typing and cleared
//   when code sets the text.
// - MaxLength limits what the user may type or paste: input that would make
//   the text longer is refused whole, never cut to fit. Text set by code is
//   not limited. Characters outside Latin-1 (which no modem variable can
//   hold) are refused at the same edge. A refusal runs OnInputRefused.

#include <QLineEdit>

#include <functional>
#include <string>

class TEdit : public QLineEdit {
 public:
  using TNotifyEvent = std::function<void(TEdit* sender)>;
  // `attempted`: the text the refused input would have made.
  using TRefusedEvent = std::function<void(TEdit* sender, const QString& attempted)>;

  explicit TEdit(QWidget* parent = nullptr);
  ~TEdit() override;

  TNotifyEvent OnChange;
  TNotifyEvent OnExit;
  // Without a handler a refusal beeps.
  TRefusedEvent OnInputRefused;
  int Tag = 0;

  bool Modified() const { return isModified(); }
  void SetModified(bool modified) { setModified(modified); }

  // Masks the text, showing `shown` for each character (the password
  // boxes show "*"; Qt's styles would show their own bullet).
  void SetPasswordChar(char shown);

  // 0: no limit.
  int MaxLength() const { return max_length_; }
  void SetMaxLength(int max_length) { max_length_ = max_length < 0 ? 0 : max_length; }

  // The text as the modem's 8-bit text, and back.
  std::string Text() const;
  void SetText(const std::string& text);
  // Sets the text by code (not limited, runs OnChange) and clears Modified.
  void setText(const QString& text);
  // Sets the text by code, leaving Modified and putting the cursor at
  // `cursor`; used when a filter takes back part of what the user typed.
  void ReplaceText(const QString& text, int cursor);

  // Length of the text before the input now being refused (inside
  // OnInputRefused, text() still shows the refused text).
  int CommittedLength() const { return committed_length_; }

  // While one box's exit handler runs (it may show a message box and take
  // the focus back), focus changes it causes are not exits of other boxes.
  static bool ExitInProgress();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  class InputGate;
  void TextChanged();
  void InputRejected();

  int max_length_ = 0;
  // Length of the text at the last change, to tell growing input from
  // deletions in a text that code made longer than the limit.
  int committed_length_ = 0;
  // The focus came into the box from inside the window and has not left.
  bool entered_ = false;
  InputGate* gate_;
};

// Moves the focus of `form`'s window from `from` to its next control in tab
// order once the current event has been handled (the handler that asks
// finishes first), as a dialog's "next control" message did; nothing
// happens when `from` no longer has the focus by then.
void PostNextControl(QWidget* form, QWidget* from);
