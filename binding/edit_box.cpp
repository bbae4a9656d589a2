#include "binding/edit_box.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPointer>
#include <QValidator>

#include "binding/message_prompts.h"

namespace {

int g_exit_depth = 0;

bool IsLatin1(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() > 0xFF) return false;
  }
  return true;
}

}  // namespace

// Refuses typed, pasted or dropped input before it lands: QLineEdit undoes
// an edit its validator calls Invalid, where its own maximum length would
// cut a pasted text to fit without a word.
class TEdit::InputGate : public QValidator {
 public:
  explicit InputGate(TEdit* edit) : QValidator(edit), edit_(edit) {}

  State validate(QString& input, int&) const override {
    if (!IsLatin1(input)) return Invalid;
    const int limit = edit_->max_length_;
    if (limit > 0 && input.size() > limit && input.size() > edit_->committed_length_) {
      return Invalid;
    }
    return Acceptable;
  }

 private:
  TEdit* edit_;
};

TEdit::TEdit(QWidget* parent) : QLineEdit(parent), gate_(new InputGate(this)) {
  setValidator(gate_);
  connect(this, &QLineEdit::textChanged, this, &TEdit::TextChanged);
  connect(this, &QLineEdit::inputRejected, this, &TEdit::InputRejected);
}

TEdit::~TEdit() {
  // Handlers may belong to objects that die with the window; none runs now.
  OnChange = nullptr;
  OnExit = nullptr;
  OnInputRefused = nullptr;
}

std::string TEdit::Text() const {
  return text().toLatin1().toStdString();
}

void TEdit::SetText(const std::string& text) {
  setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

void TEdit::setText(const QString& text) {
  // Code may set what it likes (a value longer than the box's limit shows
  // whole); only the user's input passes the gate.
  setValidator(nullptr);
  QLineEdit::setText(text);
  setValidator(gate_);
}

void TEdit::SetPasswordChar(char shown) {
  setEchoMode(QLineEdit::Password);
  setStyleSheet(
      QStringLiteral("lineedit-password-character: %1;").arg(static_cast<unsigned char>(shown)));
}

void TEdit::ReplaceText(const QString& text, int cursor) {
  const bool modified = isModified();
  setText(text);
  setModified(modified);
  setCursorPosition(cursor);
}

bool TEdit::ExitInProgress() {
  return g_exit_depth > 0;
}

void TEdit::TextChanged() {
  committed_length_ = static_cast<int>(text().size());
  if (OnChange) {
    // The handler may replace itself; keep the one that runs alive.
    const TNotifyEvent handler = OnChange;
    handler(this);
  }
}

void TEdit::InputRejected() {
  // Emitted while the refused text still stands, just before QLineEdit
  // takes it back; code-set text never gets here (the gate is off then).
  const QString attempted = text();
  if (OnInputRefused) {
    const TRefusedEvent handler = OnInputRefused;
    handler(this, attempted);
  } else {
    Beep(1000, 200);
  }
}

void TEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (!ExitInProgress()) entered_ = true;
}

void TEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  switch (event->reason()) {
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
    case Qt::MenuBarFocusReason:
      return;  // the window went to the background; the box was not left
    default:
      break;
  }
  if (!entered_ || ExitInProgress()) return;
  entered_ = false;
  if (!OnExit) return;
  const TNotifyEvent handler = OnExit;
  QPointer<TEdit> self(this);
  struct Depth {
    Depth() { ++g_exit_depth; }
    ~Depth() { --g_exit_depth; }
  } depth;
  handler(this);
  // A handler that gave the focus back made this box the entered one again.
  if (self && hasFocus()) entered_ = true;
}

void PostNextControl(QWidget* form, QWidget* from) {
  QPointer<QWidget> window(form != nullptr ? form->window() : nullptr);
  QPointer<QWidget> asking(from);
  QMetaObject::invokeMethod(
      qApp,
      [window, asking] {
        if (!window || !asking) return;
        // Only while the box that asked still holds the focus: text set
        // into a box of a hidden dialog must not move the focus when the
        // dialog is shown later.
        QWidget* current = window->focusWidget();
        if (current != asking || !current->hasFocus()) return;
        // The next control in tab order that can take the focus, as Tab
        // would find it; round to the first after the last.
        for (QWidget* next = current->nextInFocusChain(); next != current;
             next = next->nextInFocusChain()) {
          if (next->window() == window && next->isEnabled() && next->isVisibleTo(window) &&
              (next->focusPolicy() & Qt::TabFocus) && next->focusProxy() == nullptr) {
            next->setFocus(Qt::TabFocusReason);
            return;
          }
        }
      },
      Qt::QueuedConnection);
}
