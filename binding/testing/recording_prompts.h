#pragma once

// Test stand-in for message boxes and beeps: records each one and answers at
// once, so a test reads what the user would have seen and nothing waits for
// a click. Installed for its lifetime.

#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

#include "binding/message_prompts.h"

class RecordingPrompts : public MessagePrompts {
 public:
  struct Beeped {
    int frequency_hz;
    int duration_ms;
  };

  RecordingPrompts() : previous_(InstallMessagePrompts(this)) {}
  ~RecordingPrompts() override { InstallMessagePrompts(previous_); }
  RecordingPrompts(const RecordingPrompts&) = delete;
  RecordingPrompts& operator=(const RecordingPrompts&) = delete;

  int ShowMessage(const MessageBoxRequest& request) override {
    boxes.push_back(request);
    if (while_shown) while_shown(request);
    if (!answers.empty()) {
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    }
    return request.buttons == MessageButtons::kYesNo ? kMessageResultNo : kMessageResultOk;
  }

  void Beep(int frequency_hz, int duration_ms) override {
    beeps.push_back({frequency_hz, duration_ms});
  }

  // Texts of the boxes shown so far.
  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const MessageBoxRequest& box : boxes) texts.push_back(box.text);
    return texts;
  }

  std::vector<MessageBoxRequest> boxes;
  std::vector<Beeped> beeps;
  // Answers for Yes/No boxes in order; when none is left: No (Ok for Ok boxes).
  std::deque<int> answers;
  // Runs while a box "is on the screen" (e.g. to look at the focus then).
  std::function<void(const MessageBoxRequest&)> while_shown;

 private:
  MessagePrompts* previous_;
};
