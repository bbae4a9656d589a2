#pragma once

// The combo-box half of QxOptionList, kept apart so that the value layer and
// the codec never depend on Qt Widgets.

#include <string>

class QComboBox;
class QxOptionList;

// Replaces the combo box's items by the entries' display texts, in entry
// order, so that item positions equal entry indexes.
void FillItems(const QxOptionList& list, QComboBox* combo);

// Selects the item that belongs to `text`: by display text first, then by
// value; neither selects nothing (index -1). A text that is neither a display
// text nor an integer raises the conversion error on an integer-kind list.
void SelectItem(const QxOptionList& list, QComboBox* combo, const std::string& text);
