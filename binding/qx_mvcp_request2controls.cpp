/*
 * Runs one MVCP request on behalf of a window and turns each outcome into subclass calls plus a
 * status line or message box. Refresh and Store share a pattern: a hook before, the request, then
 * the hooks after. In synchronous mode this finishes inside the call and errors propagate to the
 * caller. In asynchronous mode outstanding_ is raised, the call returns, and a reply method later
 * runs the remaining steps and counts down. The destructor relies on that count: it runs a local
 * event loop until CountDown reaches zero, the client is destroyed or the deadline passes.
 */
#include "binding/qx_mvcp_request2controls.h"

#include <QEventLoop>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>

#include <functional>
#include <utility>

#include "binding/message_prompts.h"
#include "mvcp/client.h"
#include "mvcp/packet.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "platform/twelve_hour_time.h"

QxMVCPRequest2Controls::QxMVCPRequest2Controls(QWidget* owner_form) : owner_form_(owner_form) {}

QxMVCPRequest2Controls::~QxMVCPRequest2Controls() {
  // Runs before the request is destroyed: a withdrawn request could never
  // count down again. The subclass is already gone, so answers that arrive
  // now only count down.
  destroying_ = true;
  // Held through a QPointer because the client is not owned here; without a client, or with
  // nothing outstanding, there is no answer to wait for and the loop is skipped.
  QPointer<QxMVCPClient> client = QxMVCPClient::Instance();
  if (outstanding_ <= 0 || !client) return;
  QEventLoop loop;
  // Publishes the local loop to CountDown, which quits it once the last outstanding operation has
  // ended.
  destroy_wait_ = &loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  // A client that goes away during the wait can deliver no more answers, so the wait ends at once
  // instead of running to the deadline.
  QObject::connect(client, &QObject::destroyed, &loop, &QEventLoop::quit);
  deadline.start(kDestroyWaitMs);
  loop.exec();
  // The loop is a local about to be destroyed, so no later CountDown may find a pointer to it.
  destroy_wait_ = nullptr;
}

void QxMVCPRequest2Controls::ShowStatus(const std::string& text) {
  QObject* output = status_output_;
  // The QPointer turns null when the output widget is deleted, so a late status line is dropped
  // instead of reaching a dead object.
  if (output == nullptr) return;
  const QString line = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  if (auto* bar = qobject_cast<QStatusBar*>(output)) {
    bar->showMessage(line);
  } else if (auto* panel = qobject_cast<QLabel*>(output)) {
    panel->setText(line);
  } else if (auto* memo = qobject_cast<QPlainTextEdit*>(output)) {
    memo->appendPlainText(line);
  }
}

std::string QxMVCPRequest2Controls::StatusMessage(std::uint8_t command,
                                                  const std::string& error) const {
  // The pairs below hold string views, so the time text needs a named variable that lives until
  // FillPlaceholders has returned.
  const std::string time = CurrentTwelveHourTimeText();
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"[ERROR]", error}, {"[VARLIST]", request_.Variables().name}, {"[TIME]", time}};
  return FillPlaceholders(RequestTemplate(command), fills);
}

QxMVCPCompletion QxMVCPRequest2Controls::Completion(
    void (QxMVCPRequest2Controls::*reply)(const QxMVCPError&, const QxMVCPVarList&)) {
  // No context object: the request this binding owns withdraws every record
  // it sent when it is destroyed, so the completion cannot outlive `this`.
  return QxMVCPCompletion(
      nullptr, [this, reply](QObject*, const QxMVCPError& result, const QxMVCPVarList& values) {
        (this->*reply)(result, values);
      });
}

void QxMVCPRequest2Controls::Refresh(std::uint8_t command) {
  BeforeRefresh(command);
  if (mode == kSynchronous) {
    if (command == MVCP_CMD_DISCOVER) {
      // The argument is true only for the first call, which starts the discovery; each further
      // call asks for the next answer, and the loop ends when none is left. The condition is asked
      // per answer, so some may be applied and others skipped.
      for (bool answer = request_.DiscoverNext(true); answer;
           answer = request_.DiscoverNext(false)) {
        if (request_.Accept(request_.Condition())) ApplyValues(MVCP_CMD_DISCOVER);
      }
    } else {
      request_.Get();
      if (request_.Accept(request_.Condition())) ApplyValues(command);
    }
    AfterRefresh(command);
    if (status_output_) {
      // The status template is chosen from two: any command other than discover is reported as a
      // get.
      ShowStatus(StatusMessage(command == MVCP_CMD_DISCOVER ? MVCP_CMD_DISCOVER : MVCP_CMD_GET,
                               MvcpMessage(MVCP_OK)));
    }
    return;
  }
  // Counted before the request starts, so that a completion finds its operation already included;
  // the catch takes it back if starting fails.
  ++outstanding_;
  try {
    if (command == MVCP_CMD_DISCOVER) {
      request_.DiscoverAsync(Completion(&QxMVCPRequest2Controls::DiscoverReply));
    } else {
      request_.GetAsync(Completion(&QxMVCPRequest2Controls::RefreshReply));
    }
  } catch (...) {
    // Nothing was sent, so no completion will count this one down.
    --outstanding_;
    throw;
  }
}

void QxMVCPRequest2Controls::Store(bool collect) {
  BeforeStore();
  // Follows BeforeStore, so the hook can still prepare the controls before their contents are
  // read.
  if (collect) CollectValues();
  if (mode == kSynchronous) {
    request_.Set();
    AfterStore();
    if (status_output_) ShowStatus(StatusMessage(MVCP_CMD_SET, MvcpMessage(MVCP_OK)));
    return;
  }
  QxMVCPClient* client = QxMVCPClient::Instance();
  // Raised before the count goes up, so this failure leaves nothing to undo.
  if (client == nullptr) RaiseMvcpError(MVCP_ERR_SOCKET_IO);
  ++outstanding_;
  try {
    // Sent on the request's behalf, so its destruction withdraws it too.
    client->SendRequest(request_.Mac(), request_.Password(), request_.Variables(), MVCP_CMD_SET,
                        Completion(&QxMVCPRequest2Controls::StoreReply), request_.Timeout(),
                        &request_);
  } catch (...) {
    --outstanding_;
    throw;
  }
}

void QxMVCPRequest2Controls::RefreshReply(const QxMVCPError& result, const QxMVCPVarList& values) {
  // The answer goes into the request's list first, because the condition and ApplyValues both read
  // it from there.
  request_.Variables().Assign(values);
  if (!destroying_) {
    Conclude(MVCP_CMD_GET, result, [this, &result] {
      if (request_.Accept(request_.Condition())) ApplyValues(result.command);
      AfterRefresh(result.command);
    });
  }
  // Comes after the steps, so the hooks still see this operation in OutstandingCount().
  CountDown();
}

// One discovery produces many replies but is counted once. With two devices answering, two MVCP_OK
// replies can each apply values, and the closing time-out then runs AfterRefresh and lowers
// outstanding_ from 1 to 0.
void QxMVCPRequest2Controls::DiscoverReply(const QxMVCPError& result, const QxMVCPVarList& values) {
  request_.Variables().Assign(values);
  if (destroying_) {
    if (result.code == MVCP_ERR_TIMEOUT) CountDown();
    return;
  }
  try {
    if (result.code == MVCP_ERR_TIMEOUT) {
      // The time-out ends the discovery; like the synchronous one, it
      // writes its status line once, at the end.
      AfterRefresh(result.command);
      ShowStatus(StatusMessage(MVCP_CMD_DISCOVER, MvcpMessage(MVCP_OK)));
    } else if (result.code == MVCP_OK) {
      if (request_.Accept(request_.Condition())) ApplyValues(result.command);
    }
  } catch (const std::exception& e) {
    // Catching here confines the error to this answer: the discovery stays counted and later
    // answers are still handled.
    ReportFailure(MVCP_CMD_DISCOVER, e.what());
  }
  if (result.code == MVCP_ERR_TIMEOUT) CountDown();
}

void QxMVCPRequest2Controls::StoreReply(const QxMVCPError& result, const QxMVCPVarList&) {
  if (!destroying_) Conclude(MVCP_CMD_SET, result, [this] { AfterStore(); });
  CountDown();
}

void QxMVCPRequest2Controls::Conclude(std::uint8_t command, const QxMVCPError& result,
                                      const std::function<void()>& steps) {
  if (result.code != MVCP_OK) {
    ReportFailure(command, result.message);
    return;
  }
  // Errors of the condition or of applying the values are this answer's
  // outcome; thrown from here they would end up in the event loop.
  try {
    // If a step raises, the success line below is skipped and the exception's text is reported in
    // its place, so an answer never shows both.
    steps();
    ShowStatus(StatusMessage(command, result.message));
  } catch (const std::exception& e) {
    ReportFailure(command, e.what());
  }
}

void QxMVCPRequest2Controls::ReportFailure(std::uint8_t command, const std::string& message) {
  if (status_output_) {
    ShowStatus(StatusMessage(command, message));
  } else {
    ShowMessageBox(owner_form_, message);
  }
}

void QxMVCPRequest2Controls::CountDown() {
  --outstanding_;
  // destroy_wait_ is set only while the destructor waits; at other times reaching zero needs no
  // action.
  if (outstanding_ <= 0 && destroy_wait_ != nullptr) destroy_wait_->quit();
}

void QxMVCPRequest2Controls::BeforeRefresh(std::uint8_t) {}
void QxMVCPRequest2Controls::BeforeStore() {}
void QxMVCPRequest2Controls::CollectValues() {}
void QxMVCPRequest2Controls::AfterRefresh(std::uint8_t) {}
void QxMVCPRequest2Controls::AfterStore() {}
