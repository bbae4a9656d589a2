/*
 * Fills a combo box from an option list and selects in it by entry index, so SelectItem needs the
 * box filled from the same list first.
 */
#include "binding/option_list_widgets.h"

#include <QComboBox>
#include <QString>

#include "values/qx_option_list.h"

void FillItems(const QxOptionList& list, QComboBox* combo) {
  combo->clear();
  for (int i = 0; i < list.Count(); ++i) {
    const std::string& text = list.EntryAt(i).text;
    combo->addItem(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
  }
}

void SelectItem(const QxOptionList& list, QComboBox* combo, const std::string& text) {
  combo->setCurrentIndex(list.FindByText(text));
  if (combo->currentIndex() < 0) {
    combo->setCurrentIndex(list.FindByValue(text));
  }
}
