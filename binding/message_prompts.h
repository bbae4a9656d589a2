#pragma once

// The one way the utility shows a message box or sounds a beep. Product code
// calls ShowMessageBox and Beep; the prompts in force decide how: real
// QMessageBoxes and the desktop's bell, or (in tests) a recording stand-in
// that answers at once, so nothing ever waits for a person.

#include <QString>

#include <string>

class QWidget;

enum class MessageButtons { kOk, kYesNo };
enum class MessageIcon { kNone, kInformation, kWarning, kError, kQuestion };

// The answers, numbered as the desktop platform numbered them.
inline constexpr int kMessageResultOk = 1;
inline constexpr int kMessageResultYes = 6;
inline constexpr int kMessageResultNo = 7;

struct MessageBoxRequest {
  QWidget* owner = nullptr;  // the window the box belongs to; may be null
  QString caption;
  QString text;
  MessageButtons buttons = MessageButtons::kOk;
  MessageIcon icon = MessageIcon::kNone;
};

class MessagePrompts {
 public:
  virtual ~MessagePrompts() = default;
  // Shows the box and returns the button chosen (kMessageResult...).
  virtual int ShowMessage(const MessageBoxRequest& request) = 0;
  virtual void Beep(int frequency_hz, int duration_ms) = 0;
};

// The prompts in force: real boxes unless a test installed others.
MessagePrompts& CurrentMessagePrompts();
// Installs `prompts` (null: the real ones again); returns the previous ones.
MessagePrompts* InstallMessagePrompts(MessagePrompts* prompts);

// A box with the text (8-bit, as every text of the utility), captioned with
// the program file's name unless a caption is given.
int ShowMessageBox(QWidget* owner, const std::string& text,
                   MessageButtons buttons = MessageButtons::kOk,
                   MessageIcon icon = MessageIcon::kNone, const QString& caption = QString());
void Beep(int frequency_hz, int duration_ms);
