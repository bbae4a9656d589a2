// QxMVCPRequest: what windows, bindings and start-up use to talk to the modem.
//
// A request holds the device identity (copied at construction), its own
// variable list, a time-out in units of 10 ms and the outcome of its last
// synchronous operation. Discovery, get and set come synchronous (the call
// runs a local QEventLoop until the completion arrives, so timers, other
// requests' answers and user input keep running inside the wait; it blocks in
// the loop and never spins) or asynchronous (the call returns the sequence
// number and a QxMVCPCompletion receives the outcome).
//
// Everything runs on the GUI thread. Destroying a request withdraws its
// pending records from the client, so no completion sent through it runs
// afterwards, whatever its context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mvcp/client.h"
#include "mvcp/device.h"
#include "mvcp/var_list.h"

class QEventLoop;

class QxMVCPRequest {
 public:
  static constexpr int kDefaultTimeout10ms = 100;

  // Copies QxMVCPDevice::Current().
  QxMVCPRequest();
  explicit QxMVCPRequest(const QxMVCPDevice& device);
  virtual ~QxMVCPRequest();

  QxMVCPRequest(const QxMVCPRequest&) = delete;
  QxMVCPRequest& operator=(const QxMVCPRequest&) = delete;

  // start true: runs a discovery synchronously (for the whole time-out, every
  // answering device is collected) and returns its first answer in
  // Variables(); start false: the next answer of the last discovery. False
  // when there is no (further) answer. Raises only when the discovery cannot
  // be sent.
  bool DiscoverNext(bool start);
  // Sends a discovery; the completion runs once per answer and a last time
  // with -1014 when the time-out ends it. Variables and last outcome are not
  // touched. Returns the sequence number.
  int DiscoverAsync(QxMVCPCompletion completion);

  // Reads Variables() synchronously. Raises Exception with the outcome's
  // code and message on failure; the variables then hold what was decoded
  // before the failure, or their values as they were.
  void Get();
  // Sends a get of Variables(); the completion receives the values, the
  // request's own variables stay as they are. Returns the sequence number.
  int GetAsync(QxMVCPCompletion completion);
  // Writes the writable variables synchronously. Raises like Get.
  void Set();

  // Replaces references "<marker>n" and "<marker>n.m" (variable n, member m
  // of group n) by their value texts as literals of the expression evaluator.
  // Raises -1016 for a bad index and -1017 for a text value without quotes.
  virtual std::string ExpandReferences(const std::string& text, bool quote_strings,
                                       const std::string& marker);
  // True for an empty condition; otherwise the evaluator's verdict on the
  // condition with its references expanded.
  virtual bool Accept(const std::string& condition);

  QxMVCPVarList& Variables() { return variables_; }
  const QxMVCPVarList& Variables() const { return variables_; }

  int Timeout() const { return timeout_10ms_; }
  void SetTimeout(int timeout_10ms) { timeout_10ms_ = timeout_10ms; }

  const std::string& Mac() const { return mac_; }
  const std::string& Password() const { return password_; }

  const std::string& Condition() const { return condition_; }
  void SetCondition(const std::string& condition) { condition_ = condition; }

  // The outcome of the last synchronous operation ("(QxMVCP) Ok!", 0 at
  // first); a discovery stores only non-zero codes.
  int LastCode() const { return last_code_; }
  const std::string& LastMessage() const { return last_message_; }

  // The answers of the last synchronous discovery, in arrival order.
  const std::vector<QxMVCPVarList>& Results() const { return results_; }

  // True while a synchronous operation of this request waits.
  bool Waiting() const { return waiting_; }

  // Held for the duration of a synchronous operation. Re-entrant: it does
  // not keep the same thread from starting a second one, which callers must
  // not do while one of this request's own waits is running.
  std::recursive_mutex& Lock() { return shared_->lock; }

 private:
  void SendAndWait(std::uint8_t command);
  void Wait();
  void StoreOutcome(int code, const std::string& message);
  void FinishWait();
  void DiscoveryCompleted(const QxMVCPError& result, const QxMVCPVarList& values);
  void SyncCompleted(const QxMVCPError& result, const QxMVCPVarList& values);
  int SendAsync(std::uint8_t command, QxMVCPCompletion completion);

  int timeout_10ms_ = kDefaultTimeout10ms;
  std::string mac_;
  std::string password_;
  QxMVCPVarList variables_;
  std::string condition_;
  bool waiting_ = false;
  int last_code_ = 0;
  std::string last_message_;
  std::vector<QxMVCPVarList> results_;
  std::size_t next_result_ = 0;

  // The loop of the synchronous wait in progress, if any.
  QEventLoop* wait_loop_ = nullptr;

  // Shared with a running wait, so that when something inside the wait
  // destroys the request, the wait can still tell and release the lock.
  struct Shared {
    bool alive = true;
    std::recursive_mutex lock;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};
