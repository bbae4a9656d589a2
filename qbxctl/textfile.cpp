/*
 * Builds the path of one modem's metrics file and swaps new contents into it in one step.
 * ReplaceFileAtomically writes, flushes and closes a temporary file before the rename; a failure
 * after its creation removes it and throws through Fail, leaving `path` untouched.
 */
#include "qbxctl/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qbxctl/exit_code.h"

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw CommandError(ExitCode::kUsage, "cannot " + what + " " + path + ": " + std::strerror(error));
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string TextfilePath(const std::string& dir, const std::string& mac) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "qbx-" + mac + ".prom";
}

void ReplaceFileAtomically(const std::string& path, const std::string& text) {
  const std::string dir = DirectoryOf(path);
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the name: a.prom
  // becomes ./.a.prom.XXXXXX.
  std::string temporary = dir + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) Fail("write a temporary file in", dir, errno);
  // errno comes in as an argument because close and unlink may overwrite it before Fail reads it.
  const auto abandon = [&](const char* what, int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    Fail(what, path, error);
  };
  // The collector runs as another user; the figures are not secret.
  if (::fchmod(fd, 0644) != 0) abandon("set the mode of", errno);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("write", errno);
    }
    // write may take fewer bytes than asked, so the loop goes on from `done`.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("flush", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Fail("write", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Fail("replace", path, error);
  }
  // The rename itself reaches the disk with the directory.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a directory that cannot be opened or flushed raises
  // nothing.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}
