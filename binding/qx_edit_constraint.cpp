/*
 * Binds parsed constraints to edit boxes by replacing their handlers and keeping the earlier ones
 * in a record. A change of text reaches EditChanged, which takes out one character at a time by
 * setting the text again and so re-entering itself. Leaving a box reaches CheckEdit, which runs
 * the earlier exit handler or lets Fail put accepted_text and the focus back. Earlier handlers
 * answer through the box's Tag, where -1 stops the normal course.
 */
#include "binding/qx_edit_constraint.h"

#include <QTimer>

#include "binding/message_prompts.h"
#include "platform/conversions.h"
#include "platform/exception.h"
#include "platform/messages.h"

namespace {

constexpr int kBeepHz = 1000;
constexpr int kBeepMs = 200;

const char kNotLatin1Text[] =
    "(QxCommon) Only characters of the Latin-1 set can be entered: the modem stores 8-bit text!";

QString ToQString(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

bool IsLatin1(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() > 0xFF) return false;
  }
  return true;
}

}  // namespace

QxEditConstraint::QxEditConstraint(QWidget* owner_form, bool remember_accepted_texts)
    : owner_form_(owner_form), remember_accepted_texts_(remember_accepted_texts) {}

QxEditConstraint::~QxEditConstraint() = default;

void QxEditConstraint::AddConstraint(const std::string& constraint_text, TEdit* edit) {
  Attach(ParseEditConstraint(constraint_text), edit);
}

void QxEditConstraint::ApplyFormat(const std::string& format, const std::vector<TEdit*>& edits) {
  std::vector<EditConstraintSpec> specs;
  for (const std::string& piece : SplitConstraintFormat(format)) {
    specs.push_back(ParseEditConstraint(piece));
  }
  // Checked before the first Attach, so no box is changed when this throws. Three pieces for two
  // edits report index 2, the first position without an edit.
  if (specs.size() > edits.size()) {
    throw Exception("List index out of bounds (" + IntToStr(static_cast<long>(edits.size())) + ")",
                    0);
  }
  for (std::size_t i = 0; i < specs.size(); ++i) Attach(specs[i], edits[i]);
}

void QxEditConstraint::Attach(const EditConstraintSpec& spec, TEdit* edit) {
  auto record = std::make_unique<EditConstraint_s>();
  record->edit = edit;
  record->spec = spec;
  record->previous_change = edit->OnChange;
  record->previous_exit = edit->OnExit;
  record->previous_refused = edit->OnInputRefused;

  if (spec.width_px > 0) edit->resize(spec.width_px, edit->height());
  edit->SetMaxLength(spec.max_length);

  // The handlers test this weak pointer before they touch the object. They hold their own copy of
  // the previous handler because the record dies with the object.
  const std::weak_ptr<int> alive = alive_;
  edit->OnChange = [this, alive, previous = record->previous_change](TEdit* sender) {
    if (!alive.expired()) {
      EditChanged(sender);
    } else if (previous) {
      previous(sender);
    }
  };
  edit->OnExit = [this, alive, previous = record->previous_exit](TEdit* sender) {
    if (!alive.expired()) {
      EditExited(sender);
    } else if (previous) {
      previous(sender);
    }
  };
  edit->OnInputRefused = [this, alive, previous = record->previous_refused](
                             TEdit* sender, const QString& attempted) {
    if (!alive.expired()) {
      InputRefused(sender, attempted);
    } else if (previous) {
      previous(sender, attempted);
    } else {
      Beep(kBeepHz, kBeepMs);
    }
  };
  constraints_.push_back(std::move(record));
}

QxEditConstraint::EditConstraint_s* QxEditConstraint::RecordOf(const TEdit* edit) const {
  // The first match wins, so a second constraint on the same edit changes its width and MaxLength
  // while the checks keep the first spec. The record of a destroyed box holds null and matches no
  // live edit.
  for (const auto& record : constraints_) {
    if (record->edit == edit) return record.get();
  }
  return nullptr;
}

const EditConstraintSpec* QxEditConstraint::SpecOf(const TEdit* edit) const {
  const EditConstraint_s* record = RecordOf(edit);
  return record != nullptr ? &record->spec : nullptr;
}

void QxEditConstraint::EditChanged(TEdit* edit) {
  EditConstraint_s* record = RecordOf(edit);
  const std::string text = edit->Text();
  // For these texts the earlier change handler is not called either.
  if (record == nullptr || text.empty() || IsEditMarkerText(text)) return;
  const EditConstraintSpec& spec = record->spec;

  if (spec.exit_char != 0) {
    const std::size_t at = text.find(spec.exit_char);
    if (at != std::string::npos) {
      std::string rest = text;
      rest.erase(at, 1);
      // With ';' as exit_char, "12;" becomes "12" with the cursor at 2. The nested call handles
      // the remaining text, so this one must return instead of going on with its old copy.
      edit->ReplaceText(ToQString(rest), static_cast<int>(at));  // runs this handler again
      PostNextControl(owner_form_ ? owner_form_.data() : edit, edit);
      return;
    }
  }

  // If the spec refuses letters, "1a2b" loses the a at index 1, then the nested call sees "12b"
  // and loses the b at index 2, with one beep for each.
  const std::size_t refused = FirstRefusedCharacter(spec, text);
  if (refused != std::string::npos) {
    std::string rest = text;
    rest.erase(refused, 1);
    edit->ReplaceText(ToQString(rest), static_cast<int>(refused));  // runs this handler again
    Beep(kBeepHz, kBeepMs);
    return;
  }

  if (record->previous_change) {
    record->previous_change(edit);
    if (edit->Tag == -1) return;
  }

  // The length is read from the box again because the earlier handler may have changed the text.
  // With max_length 4, a text of exactly four characters moves the focus on, a longer one set by
  // code does not.
  if ((spec.length_flags & EDIT_LENGTH_AUTO_NEXT) && spec.max_length > 0 &&
      static_cast<int>(edit->text().size()) == spec.max_length) {
    PostNextControl(owner_form_ ? owner_form_.data() : edit, edit);
  }
}

void QxEditConstraint::EditExited(TEdit* edit) {
  CheckEdit(edit);
}

bool QxEditConstraint::CheckEdit(TEdit* edit) {
  EditConstraint_s* record = RecordOf(edit);
  if (record == nullptr) return true;
  const std::string text = edit->Text();
  if (IsEditMarkerText(text)) return true;
  // An empty box without the flag n is accepted, and not remembered.
  if (text.empty() && !(record->spec.length_flags & EDIT_LENGTH_NOT_EMPTY)) return true;

  const EditCheck check = CheckEditValue(record->spec, text);
  if (!check.accepted()) {
    Fail(*record, check.message);
    return false;
  }
  if (record->previous_exit) {
    // The earlier handler may destroy the box, so it is tested before its Tag is read.
    QPointer<TEdit> guard(edit);
    record->previous_exit(edit);
    if (!guard) return true;
    // The earlier handler turned the text down: the old one returns without a message, and the
    // check still counts as passed.
    if (edit->Tag == -1) {
      edit->SetText(record->accepted_text);
      return true;
    }
  }
  // Read again, since the earlier handler may have rewritten the text.
  if (remember_accepted_texts_) record->accepted_text = edit->Text();
  return true;
}

void QxEditConstraint::SeedAcceptedText(TEdit* edit) {
  EditConstraint_s* record = RecordOf(edit);
  if (record == nullptr) return;
  const std::string text = edit->Text();
  const bool passes =
      IsEditMarkerText(text) || text.empty() || CheckEditValue(record->spec, text).accepted();
  record->accepted_text = passes ? text : std::string();
}

void QxEditConstraint::Fail(EditConstraint_s& record, const std::string& message) {
  ++failed_checks_;
  // The box may be destroyed while the message box runs its event loop.
  QPointer<TEdit> edit = record.edit;
  ShowMessageBox(owner_form_, message);
  if (!edit) return;
  edit->SetText(record.accepted_text);
  // The box's window gets the activation back even where no window manager
  // hands it back once the message box has gone.
  if (!edit->isActiveWindow()) edit->activateWindow();
  // When this runs inside the box's exit handler, TEdit then finds the focus back and marks the
  // box as entered, so leaving it again is checked again.
  edit->setFocus(Qt::OtherFocusReason);
}

void QxEditConstraint::InputRefused(TEdit* edit, const QString& attempted) {
  Beep(kBeepHz, kBeepMs);
  EditConstraint_s* record = RecordOf(edit);
  if (record == nullptr) return;
  // A single keystroke too many only beeps; a pasted or dropped text is
  // refused whole, and the box says why once the edit has settled.
  if (IsLatin1(attempted) && attempted.size() - edit->CommittedLength() <= 1) return;
  // With max_length 5, pasting "xyz" after "abcd" attempts 7 characters, 3 more than before, and
  // gets a message.
  std::string message;
  if (!IsLatin1(attempted)) {
    message = kNotLatin1Text;
  } else {
    // The value check may name a more exact reason. A text it accepts gets the length message
    // instead.
    const EditCheck check = CheckEditValue(record->spec, attempted.toLatin1().toStdString());
    if (!check.accepted()) {
      message = check.message;
    } else {
      const std::string max_length = IntToStr(record->spec.max_length);
      const std::pair<std::string_view, std::string_view> fill[] = {{"[MAXLEN]", max_length}};
      message = FillPlaceholders(CommonMessage(record->spec.kind == 'h' ? -6 : -4), fill);
    }
  }
  QPointer<QWidget> owner = owner_form_;
  // The lambda does not capture this object, so it may be gone by then. With the edit as context,
  // the call is dropped if the edit dies first.
  QTimer::singleShot(0, edit, [owner, message] { ShowMessageBox(owner, message); });
}
