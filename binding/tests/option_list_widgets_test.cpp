// The combo-box half of option lists.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>

#include "binding/option_list_widgets.h"
#include "platform/exception.h"
#include "values/qx_option_list.h"

namespace {

// The row with the null text ends the table; its 0 is not a fourth option, so a fill gives three
// items.
const QxOptionRow kStatusRows[] = {{0, "Idle"}, {1, "Connecting"}, {2, "Connected"}, {0, nullptr}};

class ComboBoxOptions : public ::testing::Test {
 protected:
  QxOptionList list{kStatusRows, QX_OPTION_INTEGER, false};
  QComboBox combo;
};

TEST_F(ComboBoxOptions, FillReplacesItemsInEntryOrder) {
  combo.addItem("old");
  FillItems(list, &combo);
  ASSERT_EQ(combo.count(), 3);
  EXPECT_EQ(combo.itemText(0), "Idle");
  EXPECT_EQ(combo.itemText(2), "Connected");

  // The bytes \xE9 are Latin-1 text, so the item has to come out as the two-byte UTF-8 letters.
  // The count of 1 shows that a second fill drops the three earlier items.
  const QxOptionRow latin1[] = {{0, "\xE9t\xE9"}, {0, nullptr}};
  const QxOptionList accented(latin1, QX_OPTION_INTEGER, false);
  FillItems(accented, &combo);
  ASSERT_EQ(combo.count(), 1);
  EXPECT_EQ(combo.itemText(0), QString::fromUtf8("\xC3\xA9t\xC3\xA9"));
}

TEST_F(ComboBoxOptions, SelectByTextThenByValue) {
  FillItems(list, &combo);
  SelectItem(list, &combo, "Idle");
  EXPECT_EQ(combo.currentIndex(), 0);
  SelectItem(list, &combo, "2");  // not a text: found by value
  EXPECT_EQ(combo.currentIndex(), 2);
  // Not a number, so it can match row 1 only as a text, with letter case ignored.
  SelectItem(list, &combo, "CONNECTING");
  EXPECT_EQ(combo.currentIndex(), 1);
  // A valid integer that no row holds clears the selection instead of raising; a text that is no
  // integer raises.
  SelectItem(list, &combo, "7");
  EXPECT_EQ(combo.currentIndex(), -1);
}

TEST_F(ComboBoxOptions, TextThatIsNeitherRaisesTheConversionError) {
  FillItems(list, &combo);
  EXPECT_THROW(SelectItem(list, &combo, "Unplugged"), Exception);
}

}  // namespace

int main(int argc, char** argv) {
  // Qt needs the application object before the fixture constructs its combo box.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
