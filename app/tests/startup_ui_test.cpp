// The start-up's messages reach the user through the message-box seam.

#include <gtest/gtest.h>

#include <QApplication>

#include "app/startup_ui.h"
#include "binding/testing/recording_prompts.h"
#include "platform/program_name.h"

namespace {

TEST(StartupUi, MessagesAndErrorsAreBoxesCaptionedWithTheProgramName) {
  // Stands in for the real boxes while it is alive, so it must come before the first message.
  RecordingPrompts prompts;
  WidgetStartupUi ui;
  // The text is taken as one byte per character: byte E9 becomes the letter that UTF-8 writes as
  // C3 A9.
  ui.ShowMessage("No device found (\xE9)");
  ui.ShowError("(QxMVCP) Timeout!");
  ASSERT_EQ(prompts.boxes.size(), 2u);
  EXPECT_EQ(prompts.boxes[0].text, QString::fromUtf8("No device found (\xC3\xA9)"));
  EXPECT_EQ(prompts.boxes[0].icon, MessageIcon::kNone);
  EXPECT_EQ(prompts.boxes[1].text, "(QxMVCP) Timeout!");
  EXPECT_EQ(prompts.boxes[1].icon, MessageIcon::kError);
  for (const MessageBoxRequest& box : prompts.boxes) {
    EXPECT_EQ(box.caption, ProgramName());
    // The literal name is checked too, since both sides above could be wrong alike.
    EXPECT_EQ(box.caption, "app_startup_ui");
    EXPECT_EQ(box.buttons, MessageButtons::kOk);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
