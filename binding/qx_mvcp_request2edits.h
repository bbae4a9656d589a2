#pragma once

// QxMVCPRequest2Edits: the binding the dialogs use. Variables (or members of
// a group variable) are tied to labels and edit boxes: after a read each
// bound value's display text goes into its control, before a write the
// controls go back into the variables. A value of a structured type can be
// spread over several edits, one per part: time ticks over 5 (days, hours,
// minutes, seconds, hundredths), a date-time over 7 (year to millisecond),
// an IP address over 4, a MAC address over 6, bit and octet strings over
// one edit per byte. Edits are bound with a format of the edit-constraint
// language, which the binding's own QxEditConstraint applies to them.

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

#include "binding/qx_edit_constraint.h"
#include "binding/qx_mvcp_request2controls.h"

class QLabel;

class QxMVCPRequest2Edits : public QxMVCPRequest2Controls {
 public:
  explicit QxMVCPRequest2Edits(QWidget* owner_form);
  ~QxMVCPRequest2Edits() override;

  // Ties a variable (or member `member_index` of a group variable) to a
  // label or static text. Indexes must lie inside the request's list.
  void BindStaticText(int variable_index, int member_index, QLabel* control);
  // Ties it to edits: the format's k-th constraint text constrains the k-th
  // edit named, and the binding uses as many edits as the format names. A
  // bad format raises (-2) and binds nothing.
  void BindEdits(int variable_index, int member_index, const std::string& format,
                 const std::vector<TEdit*>& edits);

  void ApplyValues(std::uint8_t command) override;
  void CollectValues() override;

  QxEditConstraint& EditConstraint() { return edit_constraint_; }

 private:
  struct FieldBinding {
    int variable_index = 0;
    int member_index = 0;
    std::vector<QPointer<QWidget>> controls;  // not owned; control 0 decides
  };

  void Apply(const FieldBinding& binding);
  std::string Collect(const FieldBinding& binding, std::uint8_t type) const;

  std::vector<FieldBinding> field_bindings_;
  QxEditConstraint edit_constraint_;
};
