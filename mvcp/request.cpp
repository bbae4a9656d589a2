#include "mvcp/request.h"

#include <QEventLoop>
#include <QPointer>

#include <utility>

#include "mvcp/packet.h"
#include "mvcp/reference_expansion.h"
#include "mvcp/value_types.h"
#include "platform/conversions.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "values/expression_evaluator.h"

QxMVCPRequest::QxMVCPRequest() : QxMVCPRequest(QxMVCPDevice::Current()) {}

QxMVCPRequest::QxMVCPRequest(const QxMVCPDevice& device)
    : mac_(device.mac), password_(device.password), last_message_(MvcpMessage(MVCP_OK)) {}

QxMVCPRequest::~QxMVCPRequest() {
  // Nothing sent through this request may complete into it (or into an owner
  // that dies with it) from now on.
  if (QxMVCPClient* client = QxMVCPClient::Instance()) client->Withdraw(this);
  shared_->alive = false;
  if (wait_loop_ != nullptr) wait_loop_->quit();
}

int QxMVCPRequest::SendAsync(std::uint8_t command, QxMVCPCompletion completion) {
  QxMVCPClient* client = QxMVCPClient::Instance();
  if (client == nullptr) RaiseMvcpError(MVCP_ERR_SOCKET_IO);
  return client->SendRequest(mac_, password_, variables_, command, std::move(completion),
                             timeout_10ms_, this);
}

int QxMVCPRequest::DiscoverAsync(QxMVCPCompletion completion) {
  return SendAsync(MVCP_CMD_DISCOVER, std::move(completion));
}

int QxMVCPRequest::GetAsync(QxMVCPCompletion completion) {
  return SendAsync(MVCP_CMD_GET, std::move(completion));
}

bool QxMVCPRequest::DiscoverNext(bool start) {
  if (start) {
    std::shared_ptr<Shared> shared = shared_;
    std::lock_guard<std::recursive_mutex> guard(shared->lock);
    results_.clear();
    next_result_ = 0;
    waiting_ = true;
    try {
      SendAsync(MVCP_CMD_DISCOVER,
                QxMVCPCompletion(nullptr, [this](QObject*, const QxMVCPError& result,
                                                 const QxMVCPVarList& values) {
                  DiscoveryCompleted(result, values);
                }));
    } catch (const Exception& error) {
      waiting_ = false;
      throw Exception(error.Message(), error.HelpContext());
    }
    Wait();
  }
  if (next_result_ >= results_.size()) return false;
  variables_.Assign(results_[next_result_]);
  ++next_result_;
  return true;
}

void QxMVCPRequest::Get() {
  SendAndWait(MVCP_CMD_GET);
}

void QxMVCPRequest::Set() {
  SendAndWait(MVCP_CMD_SET);
}

void QxMVCPRequest::SendAndWait(std::uint8_t command) {
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard<std::recursive_mutex> guard(shared->lock);
    waiting_ = true;
    try {
      SendAsync(command, QxMVCPCompletion(nullptr, [this](QObject*, const QxMVCPError& result,
                                                          const QxMVCPVarList& values) {
                  SyncCompleted(result, values);
                }));
    } catch (const Exception& error) {
      waiting_ = false;
      throw Exception(error.Message(), error.HelpContext());
    }
    Wait();
  }
  if (last_code_ != MVCP_OK) throw Exception(last_message_, last_code_);
}

void QxMVCPRequest::Wait() {
  // Blocks in the event loop until the completion clears `waiting_`; the
  // completion (or the destructor) quits this loop. Anything may run in
  // here, including the destruction of this request or of the client.
  std::shared_ptr<Shared> shared = shared_;
  QEventLoop loop;
  QEventLoop* outer = wait_loop_;
  wait_loop_ = &loop;
  // A client destroyed meanwhile drops its records without completing them.
  QPointer<QxMVCPClient> client = QxMVCPClient::Instance();
  if (client) QObject::connect(client, &QObject::destroyed, &loop, &QEventLoop::quit);
  while (shared->alive && waiting_ && client) loop.exec(QEventLoop::AllEvents);
  if (!shared->alive) {
    // The owner destroyed the request while it waited: its answer can no
    // longer arrive anywhere, and its members are gone.
    RaiseMvcpError(MVCP_ERR_TIMEOUT);
  }
  wait_loop_ = outer;
  if (waiting_) {
    // The client went away: no answer and no time-out will ever come.
    waiting_ = false;
    StoreOutcome(MVCP_ERR_SOCKET_IO, MvcpMessage(MVCP_ERR_SOCKET_IO));
  }
}

void QxMVCPRequest::StoreOutcome(int code, const std::string& message) {
  last_code_ = code;
  last_message_ = message;
}

void QxMVCPRequest::FinishWait() {
  waiting_ = false;
  if (wait_loop_ != nullptr) wait_loop_->quit();
}

void QxMVCPRequest::DiscoveryCompleted(const QxMVCPError& result, const QxMVCPVarList& values) {
  if (result.code == MVCP_OK) {
    results_.push_back(values);
    return;
  }
  // A modem that rejected the password or sent an undecodable answer does not
  // end the discovery; only its time-out does.
  StoreOutcome(result.code, result.message);
  if (result.code == MVCP_ERR_TIMEOUT) FinishWait();
}

void QxMVCPRequest::SyncCompleted(const QxMVCPError& result, const QxMVCPVarList& values) {
  variables_.Assign(values);
  StoreOutcome(result.code, result.message);
  FinishWait();
}

std::string QxMVCPRequest::ExpandReferences(const std::string& text, bool quote_strings,
                                            const std::string& marker) {
  return ExpandVariableReferences(variables_, text, quote_strings, marker);
}

bool QxMVCPRequest::Accept(const std::string& condition) {
  if (condition.empty()) return true;
  return EvaluateExpression(ExpandReferences(condition, true, "$"));
}
