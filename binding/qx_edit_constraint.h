#pragma once

// QxEditConstraint: edit boxes that accept only what a short format allows
// (values/edit_constraint_rules.h has the language). While the user
// types, characters the kind does not allow are taken out again with a beep;
// when a box is left its whole text is checked, and a failure is explained
// in a message box captioned with the program's name, the last accepted
// text is put back and the box gets the focus again.
//
// The object hooks the boxes' OnChange, OnExit and OnInputRefused and keeps
// the handlers it found, calling the previous change and exit handlers as
// the chain expects. A box that outlives the object never reaches it: its
// handlers then go straight to the ones the object found.

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "binding/edit_box.h"
#include "values/edit_constraint_rules.h"

class QxEditConstraint {
 public:
  // `owner_form` owns the message boxes and is the window whose focus moves
  // on; `remember_accepted_texts`: every text that passes on leaving a box
  // becomes the text put back after a later failure.
  QxEditConstraint(QWidget* owner_form, bool remember_accepted_texts);
  ~QxEditConstraint();
  QxEditConstraint(const QxEditConstraint&) = delete;
  QxEditConstraint& operator=(const QxEditConstraint&) = delete;

  // Reads one constraint text and attaches it to the edit: width, maximum
  // length, handlers. A malformed one raises -2 (a number in it that does not
  // convert, the conversion's error) and leaves the edit as it was.
  void AddConstraint(const std::string& constraint_text, TEdit* edit);
  // Attaches the k-th constraint text of a format to the k-th edit. Every
  // piece is read before any edit is touched; a piece without an edit
  // raises the list-index error (code 0); edits left over stay unconstrained.
  void ApplyFormat(const std::string& format, const std::vector<TEdit*>& edits);

  // The change and exit handlers installed on each constrained edit.
  void EditChanged(TEdit* edit);
  void EditExited(TEdit* edit);

  // Runs the exit check of `edit` as leaving it would (message, text put
  // back and focus on failure); true when it passed or is unconstrained.
  bool CheckEdit(TEdit* edit);

  // Makes the edit's present text the one put back after a later failed
  // check, as though the box had just been left with it: a dialog that sets
  // its boxes from a record seeds them so. A text the check refuses (a value
  // set by code outside the box's bounds) seeds the empty text instead.
  void SeedAcceptedText(TEdit* edit);

  // Failed exit checks so far (a dialog can tell that a click which moved
  // the focus out of a box also made that box refuse its text).
  int FailedChecks() const { return failed_checks_; }

  // The constraint attached to `edit` (the first one), or null.
  const EditConstraintSpec* SpecOf(const TEdit* edit) const;

 private:
  struct EditConstraint_s {
    QPointer<TEdit> edit;
    EditConstraintSpec spec;
    std::string accepted_text;
    TEdit::TNotifyEvent previous_change;
    TEdit::TNotifyEvent previous_exit;
    TEdit::TRefusedEvent previous_refused;
  };

  EditConstraint_s* RecordOf(const TEdit* edit) const;
  void Attach(const EditConstraintSpec& spec, TEdit* edit);
  void Fail(EditConstraint_s& record, const std::string& message);
  void InputRefused(TEdit* edit, const QString& attempted);

  QPointer<QWidget> owner_form_;
  bool remember_accepted_texts_;
  std::vector<std::unique_ptr<EditConstraint_s>> constraints_;
  int failed_checks_ = 0;
  // Expires with the object; the handlers it installed test it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
