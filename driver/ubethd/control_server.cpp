/*
 * Serves a line protocol over a Unix stream socket from callbacks of the real-time loop. Listen
 * binds the path and watches the listening descriptor. Accept then puts each new peer into a free
 * slot of a fixed array, and Readable gathers bytes there, cuts them into lines and sends back
 * what the slot's handler returns. A slot is free when its fd is -1, which Close restores. The
 * loop keeps raw pointers to the server and its slots, so the object has to outlive its watches.
 */
#include "driver/ubethd/control_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ControlServer::ControlServer(EmuRealTimeLoop& loop, HandlerFactory factory)
    : loop_(loop), factory_(std::move(factory)) {}

ControlServer::~ControlServer() {
  for (Connection& connection : connections_)
    if (connection.fd >= 0) Close(connection);
  if (listen_fd_ >= 0) {
    loop_.Unwatch(listen_fd_);
    close(listen_fd_);
    unlink(path_.c_str());
  }
}

bool ControlServer::Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  // The size must stay below that of sun_path so that the zeroed address keeps a terminating zero:
  // with Linux's 108 bytes, the longest path is 107.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "control socket path '" + path + "' is empty or too long";
    return false;
  }
  struct stat existing {};
  // lstat looks at a symbolic link itself, so a link to a socket is refused rather than replaced.
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = "control socket path " + path + " exists and is not a socket";
      return false;
    }
    unlink(path.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, kMaxConnections) != 0) {
    *error = "cannot listen on control socket " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  if (!loop_.Watch(listen_fd_, EPOLLIN, Accept, this)) {
    *error = "cannot watch the control socket";
    return false;
  }
  return true;
}

void ControlServer::Accept(void* context, std::uint32_t) {
  auto* self = static_cast<ControlServer*>(context);
  const int fd = accept4(self->listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  for (Connection& connection : self->connections_) {
    if (connection.fd >= 0) continue;
    connection.server = self;
    connection.fd = fd;
    connection.input.clear();
    connection.handler = self->factory_();
    // The slot's address serves as the callback context; it stays valid because the array never
    // moves.
    if (self->loop_.Watch(fd, EPOLLIN, Readable, &connection)) return;
    connection.fd = -1;
    break;
  }
  // Too many at once: this one is turned away with a line saying so.
  static const char kBusy[] = "error busy: too many control connections\n";
  (void)!write(fd, kBusy, sizeof kBusy - 1);
  close(fd);
}

void ControlServer::Readable(void* context, std::uint32_t) {
  auto& connection = *static_cast<Connection*>(context);
  ControlServer* self = connection.server;
  char buffer[4096];
  const ssize_t n = read(connection.fd, buffer, sizeof buffer);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    self->Close(connection);
    return;
  }
  if (n < 0) return;
  connection.input.append(buffer, static_cast<size_t>(n));
  size_t newline;
  // A read may bring several lines or part of one: "a\nb" answers a and keeps b until its newline
  // arrives.
  while ((newline = connection.input.find('\n')) != std::string::npos) {
    std::string line = connection.input.substr(0, newline);
    connection.input.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string answer = connection.handler(line) + "\n";
    // Answers are short; a peer that does not read them loses them.
    (void)!send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Just the unfinished tail is measured here, after the complete lines are taken out. This bounds
  // input to 65536 bytes between reads, plus at most 4096 while one is handled.
  if (connection.input.size() > kMaxLineBytes) {
    connection.input.clear();
    static const char kLong[] = "error line too long\n";
    (void)!send(connection.fd, kLong, sizeof kLong - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void ControlServer::Close(Connection& connection) {
  // Unwatch comes before close, while the number still belongs to this connection; after close the
  // system may hand it to another descriptor.
  loop_.Unwatch(connection.fd);
  close(connection.fd);
  connection.fd = -1;
  connection.input.clear();
  connection.handler = nullptr;
}
