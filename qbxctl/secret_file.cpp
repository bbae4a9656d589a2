/*
 * Opens the path once and checks that open descriptor with fstat, so the file that passed the
 * checks is the one read, even if the path is replaced meanwhile. Each failed check leaves through
 * one lambda that raises a usage error naming the path. What passes is read, cut at its first line
 * end and converted to Latin-1.
 */
#include "qbxctl/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QString>

#include "qbxctl/exit_code.h"
#include "qbxctl/text.h"

namespace {

constexpr off_t kMaxBytes = 4096;

// Closes the descriptor on every way out, the throws of `fail` included.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string ReadSecretFile(const std::string& path, const std::string& what) {
  // The checks below rely on this not returning.
  const auto fail = [&](const std::string& why) {
    ThrowUsage("cannot use " + path + " as the " + what + " file: " + why);
  };
  // Without blocking: a FIFO or a device must not hang the command.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) fail("not a regular file");
  if (info.st_size > kMaxBytes) fail("larger than 4 KiB");
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    fail("other users can read or write it (chmod 600 it)");
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::strerror(errno));
    // The file shrank after fstat: keep what was read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  // Text files are UTF-8; the modem takes Latin-1.
  const std::optional<std::string> latin1 =
      Latin1FromArgument(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  if (!latin1) fail("its first line holds a character the modem cannot take (only Latin-1 text)");
  return *latin1;
}
