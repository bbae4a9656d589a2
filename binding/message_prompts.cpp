/*
 * Sends the program's message boxes and beeps through one replaceable object. ShowMessageBox and
 * Beep look it up again on each call, so a newly installed object serves from the next call on,
 * and without one Qt's own box and bell do. The installed pointer is not owned here and has no
 * lock: whoever installs an object must keep it alive until another, or null, replaces it.
 */
#include "binding/message_prompts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include "platform/program_name.h"

namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kInformation:
      return QMessageBox::Information;
    case MessageIcon::kWarning:
      return QMessageBox::Warning;
    case MessageIcon::kError:
      return QMessageBox::Critical;
    case MessageIcon::kQuestion:
      return QMessageBox::Question;
    case MessageIcon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

class DesktopPrompts : public MessagePrompts {
 public:
  int ShowMessage(const MessageBoxRequest& request) override {
    const bool yes_no = request.buttons == MessageButtons::kYesNo;
    QMessageBox box(BoxIcon(request.icon), request.caption, request.text,
                    yes_no ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, request.owner);
    // exec runs a nested event loop, so other events are handled before it returns and callers
    // must recheck any widget they use afterwards.
    const int answer = box.exec();
    if (!yes_no) return kMessageResultOk;
    // Anything but Yes counts as No.
    return answer == QMessageBox::Yes ? kMessageResultYes : kMessageResultNo;
  }

  // The desktop's bell has no pitch or length of its own.
  void Beep(int, int) override { QApplication::beep(); }
};

MessagePrompts* g_installed = nullptr;

}  // namespace

MessagePrompts& CurrentMessagePrompts() {
  static DesktopPrompts desktop;
  return g_installed != nullptr ? *g_installed : desktop;
}

MessagePrompts* InstallMessagePrompts(MessagePrompts* prompts) {
  MessagePrompts* previous = g_installed;
  g_installed = prompts;
  return previous;
}

int ShowMessageBox(QWidget* owner, const std::string& text, MessageButtons buttons,
                   MessageIcon icon, const QString& caption) {
  MessageBoxRequest request;
  request.owner = owner;
  request.caption = caption.isEmpty() ? ProgramName() : caption;
  request.text = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  request.buttons = buttons;
  request.icon = icon;
  return CurrentMessagePrompts().ShowMessage(request);
}

void Beep(int frequency_hz, int duration_ms) {
  CurrentMessagePrompts().Beep(frequency_hz, duration_ms);
}
