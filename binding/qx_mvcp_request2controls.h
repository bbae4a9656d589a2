#pragma once

// QxMVCPRequest2Controls: the base of every binding between one MVCP request
// and the controls of a window. It owns the request, reads it synchronously
// or asynchronously, asks the request's condition whether an answer is to be
// used, and hands the values to its subclass through six virtual operations;
// after each operation it writes a status line, built from the request
// templates, to the window's status output.
//
// Status outputs: a QStatusBar (its message), a QLabel standing as a panel of
// a status bar (its text) or a QPlainTextEdit standing as a memo (a new last
// line). Any other object, or none, shows nothing.
//
// Destruction waits, running the event loop, up to 6 s for asynchronous
// answers still outstanding (before the request goes: a destroyed request
// withdraws what it sent, after which nothing could arrive). Answers that
// come during that wait only count down; nothing reaches the binding after
// it is gone.

#include <QPointer>

#include <cstdint>
#include <functional>
#include <string>

#include "mvcp/request.h"

class QEventLoop;
class QObject;
class QWidget;

class QxMVCPRequest2Controls {
 public:
  static constexpr std::uint8_t kSynchronous = 0;
  static constexpr std::uint8_t kAsynchronous = 1;
  static constexpr int kDestroyWaitMs = 6000;

  // `owner_form`: the parent of the message box of a failed asynchronous
  // read when there is no status output.
  explicit QxMVCPRequest2Controls(QWidget* owner_form);
  virtual ~QxMVCPRequest2Controls();
  QxMVCPRequest2Controls(const QxMVCPRequest2Controls&) = delete;
  QxMVCPRequest2Controls& operator=(const QxMVCPRequest2Controls&) = delete;

  // The owned request; its owner fills the variable list before binding.
  QxMVCPRequest& Request() { return request_; }
  const QxMVCPRequest& Request() const { return request_; }

  // kSynchronous or kAsynchronous (after construction); owners set it.
  std::uint8_t mode = kAsynchronous;

  void SetStatusOutput(QObject* output) { status_output_ = output; }
  QObject* StatusOutput() const { return status_output_; }
  void ShowStatus(const std::string& text);

  // The status line of a command (1 discover, 5 get, 3 set) whose outcome
  // has the text `error`; the list's name and the time of day filled in.
  std::string StatusMessage(std::uint8_t command, const std::string& error) const;

  // Reads the variables (command 1: a discovery; otherwise a get) and
  // applies them. Synchronously, failures raise and nothing is shown;
  // asynchronously it returns at once (an error starting the request raises).
  void Refresh(std::uint8_t command);
  // Takes the controls' contents (when `collect`) and writes the variables.
  // Asynchronously the outcome arrives in StoreReply.
  void Store(bool collect);

  // Completions of the asynchronous operations.
  void RefreshReply(const QxMVCPError& result, const QxMVCPVarList& values);
  void DiscoverReply(const QxMVCPError& result, const QxMVCPVarList& values);
  void StoreReply(const QxMVCPError& result, const QxMVCPVarList& values);

  // Asynchronous operations started and not yet completed.
  int OutstandingCount() const { return outstanding_; }

  // The virtual operations, in slot order.
  virtual void BeforeRefresh(std::uint8_t command);
  virtual void BeforeStore();
  virtual void ApplyValues(std::uint8_t command) = 0;
  virtual void CollectValues();
  virtual void AfterRefresh(std::uint8_t command);
  virtual void AfterStore();

 private:
  QxMVCPCompletion Completion(void (QxMVCPRequest2Controls::*reply)(const QxMVCPError&,
                                                                    const QxMVCPVarList&));
  // The end of an asynchronous get or set: on success `steps` and the
  // status line; a failure, or a step that raises, is reported instead.
  void Conclude(std::uint8_t command, const QxMVCPError& result,
                const std::function<void()>& steps);
  // An asynchronous failure: on the status output, or in a message box.
  void ReportFailure(std::uint8_t command, const std::string& message);
  // One outstanding operation ended.
  void CountDown();

  // Declared first, so it is destroyed last: the destructor's wait needs it.
  QxMVCPRequest request_;
  QPointer<QWidget> owner_form_;
  QPointer<QObject> status_output_;
  int outstanding_ = 0;
  bool destroying_ = false;
  QEventLoop* destroy_wait_ = nullptr;
};
