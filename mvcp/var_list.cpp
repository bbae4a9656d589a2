/*
 * Turns constant descriptor tables into lists that own their variables, and copies, moves and
 * indexes those lists. Append does the building: it counts rows up to the null name, then copies
 * each row, and a group's members go into a response list of the variable's own. Constructors and
 * assignment operators mostly pass on to Append or Assign, so a rule changed there holds for them
 * too. The vectors own everything except the option lists, which must outlive the lists that point
 * to them.
 */
#include "mvcp/var_list.h"

#include <utility>

#include "platform/messages.h"

namespace {

// Index check shared by both list kinds: a bad index is a programming error
// of the caller, reported as the common table's out-of-range error rather
// than read from outside the array.
constexpr int kIndexOutOfRange = -12;

// Valid indexes run from 0 to count - 1, so an empty list rejects every index.
void CheckIndex(int index, int count) {
  if (index < 0 || index >= count) {
    RaiseCommonError(kIndexOutOfRange);
  }
}

}  // namespace

QxMVCPResponseVarList::QxMVCPResponseVarList(const QxMVCPMemberDescriptor* table) {
  Append(table);
}

void QxMVCPResponseVarList::Assign(const QxMVCPResponseVarList& other) {
  if (this == &other) {
    return;
  }
  members_ = other.members_;
}

// Growing the vector may move its elements, so references obtained from Member before this call
// must not be used after it.
void QxMVCPResponseVarList::Append(const QxMVCPMemberDescriptor* table) {
  if (table == nullptr) {
    return;
  }
  std::size_t rows = 0;
  while (table[rows].name != nullptr) {
    ++rows;
  }
  members_.reserve(members_.size() + rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const QxMVCPMemberDescriptor& row = table[i];
    QxMVCPMember member;
    member.id = row.id;
    member.name = row.name;
    member.type = row.type;
    member.option_list = row.option_list;
    // A std::string must not be built from a null pointer, so a missing initial value becomes the
    // empty string.
    member.value = row.initial_value != nullptr ? row.initial_value : "";
    members_.push_back(std::move(member));
  }
}

QxMVCPMember& QxMVCPResponseVarList::Member(int index) {
  CheckIndex(index, Count());
  return members_[static_cast<std::size_t>(index)];
}

const QxMVCPMember& QxMVCPResponseVarList::Member(int index) const {
  CheckIndex(index, Count());
  return members_[static_cast<std::size_t>(index)];
}

QxMVCPVarList::QxMVCPVarList(const QxMVCPVarDescriptor* table) {
  Append(table);
}

QxMVCPVarList::QxMVCPVarList(const QxMVCPVarList& other) {
  Assign(other);
}

QxMVCPVarList& QxMVCPVarList::operator=(const QxMVCPVarList& other) {
  Assign(other);
  return *this;
}

void QxMVCPVarList::Assign(const QxMVCPVarList& other) {
  if (this == &other) {
    return;
  }
  // std::optional and std::string copy by value, so this is the deep copy:
  // only the option-list pointers end up shared.
  variables_ = other.variables_;
}

// The name is left out of the initializers, so the new list starts with an empty one.
QxMVCPVarList::QxMVCPVarList(QxMVCPVarList&& other) noexcept
    : variables_(std::move(other.variables_)) {
  other.variables_.clear();
}

QxMVCPVarList& QxMVCPVarList::operator=(QxMVCPVarList&& other) noexcept {
  Assign(std::move(other));
  return *this;
}

void QxMVCPVarList::Assign(QxMVCPVarList&& other) noexcept {
  // Needed because the source is cleared at the end: moving a list onto itself would lose all its
  // variables.
  if (this == &other) {
    return;
  }
  variables_ = std::move(other.variables_);
  // After a move assignment the standard leaves the source vector valid but unspecified; clearing
  // it makes its Count() 0 for certain.
  other.variables_.clear();
}

// As with members, references from earlier Item calls may dangle afterwards, while the indexes of
// old variables stay the same.
void QxMVCPVarList::Append(const QxMVCPVarDescriptor* table) {
  if (table == nullptr) {
    return;
  }
  std::size_t rows = 0;
  while (table[rows].name != nullptr) {
    ++rows;
  }
  variables_.reserve(variables_.size() + rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const QxMVCPVarDescriptor& row = table[i];
    QxMVCPVariable variable;
    variable.id = row.id;
    variable.name = row.name;
    variable.type = row.type;
    variable.access = row.access;
    variable.option_list = row.option_list;
    // The presence of a response list, not the type code, makes the variable a group. The members
    // are copied, so edits to this list never reach the table's shared one.
    if (row.response_list != nullptr) {
      variable.response_list.emplace();
      variable.response_list->Assign(*row.response_list);
    }
    variable.value = row.initial_value != nullptr ? row.initial_value : "";
    variables_.push_back(std::move(variable));
  }
}

QxMVCPVariable& QxMVCPVarList::Item(int index) {
  CheckIndex(index, Count());
  return variables_[static_cast<std::size_t>(index)];
}

const QxMVCPVariable& QxMVCPVarList::Item(int index) const {
  CheckIndex(index, Count());
  return variables_[static_cast<std::size_t>(index)];
}

int QxMVCPVarList::ValueCount() const {
  int count = 0;
  for (const QxMVCPVariable& variable : variables_) {
    // A group counts its members whatever its own access bits say; an empty group adds 0. Status,
    // Mode and UserName with access 1, 2 and 3 count 1 + 0 + 1 = 2.
    if (variable.IsGroup()) {
      count += variable.response_list->Count();
    } else if (IsReadable(variable.access)) {
      count += 1;
    }
  }
  return count;
}
