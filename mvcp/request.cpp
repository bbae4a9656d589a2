#include "mvcp/request.h"

#include <QEventLoop>
#include <QPointer>

#include <cctype>
#include <limits>
#include <utility>

#include "binding/values/expression_evaluator.h"
#include "binding/values/qx_option_list.h"
#include "mvcp/packet.h"
#include "mvcp/value_text.h"
#include "mvcp/value_types.h"
#include "platform/conversions.h"
#include "platform/exception.h"
#include "platform/messages.h"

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

namespace {

// Reads the decimal digits at `pos` (none: 0) and erases them. Indexes too
// large for an int saturate, which no list can reach.
int TakeIndex(std::string& text, std::size_t pos) {
  std::size_t end = pos;
  long long index = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
    if (index <= std::numeric_limits<int>::max()) index = index * 10 + (text[end] - '0');
    ++end;
  }
  text.erase(pos, end - pos);
  return index > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                 : static_cast<int>(index);
}

std::string ValueText(const std::string& value, const QxOptionList* options) {
  return options != nullptr ? options->TextToValue(value) : value;
}

std::string Literal(const std::string& text, std::uint8_t type, bool quote_strings) {
  switch (type) {
    case MVCP_BOOL8:
    case MVCP_BOOL16:
    case MVCP_BOOL32:
      return text == "true" ? "1" : "0";
    case MVCP_TIMETICKS:
      return IntToStr(TextToTimeticks(text));
    case MVCP_DATETIME:
      return FloatToStr(StrToDateTime(text));
    case MVCP_INT8:
    case MVCP_UINT8:
    case MVCP_INT16:
    case MVCP_UINT16:
    case MVCP_INT32:
    case MVCP_UINT32:
    case MVCP_DOUBLE:
      return text;
    default:
      if (!quote_strings) RaiseMvcpError(MVCP_ERR_BAD_EXPRESSION_SYNTAX);
      return "\"" + text + "\"";
  }
}

}  // namespace

std::string QxMVCPRequest::ExpandReferences(const std::string& text, bool quote_strings,
                                            const std::string& marker) {
  std::string result = text;
  if (marker.empty()) return result;
  std::size_t scan = 0;
  for (;;) {
    const std::size_t at = result.find(marker, scan);
    if (at == std::string::npos) return result;
    result.erase(at, marker.size());
    const int index = TakeIndex(result, at);
    bool has_member = false;
    int member_index = 0;
    if (at < result.size() && result[at] == '.') {
      result.erase(at, 1);
      has_member = true;
      member_index = TakeIndex(result, at);
    }

    if (index >= variables_.Count()) RaiseMvcpError(MVCP_ERR_BAD_RESPONSE_INDEX);
    const QxMVCPVariable& variable = variables_.Item(index);
    std::string value;
    std::uint8_t type = 0;
    if (has_member) {
      if (!variable.IsGroup() || member_index >= variable.response_list->Count())
        RaiseMvcpError(MVCP_ERR_BAD_RESPONSE_INDEX);
      const QxMVCPMember& member = variable.response_list->Member(member_index);
      value = ValueText(member.value, member.option_list);
      type = member.type;
    } else {
      value = ValueText(variable.value, variable.option_list);
      type = variable.type;
    }

    const std::string literal = Literal(value, type, quote_strings);
    result.insert(at, literal);
    scan = at + literal.size();  // inserted text is not scanned again
  }
}

bool QxMVCPRequest::Accept(const std::string& condition) {
  if (condition.empty()) return true;
  return EvaluateExpression(ExpandReferences(condition, true, "$"));
}
