// ubethd's control socket: a Unix stream socket where programs (the lab's
// scripts, a shell with socat) send commands one a line and read one answer
// line per command. A few connections at a time, each with its own line
// count; what a line means is the caller's (the shared harness language).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "emu/emu_realtime.h"

class ControlServer {
 public:
  // Each connection gets its own handler, made when it connects: it takes
  // one line (without its newline) and returns the answer line (without).
  using Handler = std::function<std::string(const std::string& line)>;
  using HandlerFactory = std::function<Handler()>;

  ControlServer(EmuRealTimeLoop& loop, HandlerFactory factory);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Listens at path (a stale socket there is replaced; anything else there
  // is refused). FALSE with *error.
  bool Listen(const std::string& path, std::string* error);

 private:
  static constexpr int kMaxConnections = 4;
  // Longer lines are cut off (and answered as malformed).
  static constexpr size_t kMaxLineBytes = 1 << 16;
  struct Connection {
    ControlServer* server = nullptr;
    int fd = -1;
    std::string input;
    Handler handler;
  };
  static void Accept(void* context, std::uint32_t events);
  static void Readable(void* context, std::uint32_t events);
  void Close(Connection& connection);

  EmuRealTimeLoop& loop_;
  HandlerFactory factory_;
  std::string path_;
  int listen_fd_ = -1;
  Connection connections_[kMaxConnections];
};
