#include "platform/small_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

void Report(std::string* error, const std::string& path, const std::string& why) {
  if (error != nullptr) *error = path + ": " + why;
}

std::string Cause(int error_number) {
  return std::strerror(error_number);
}

// Closes the descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens an existing file for reading or writing without waiting on a FIFO
// or a device, and checks that it is a regular file.
int OpenRegular(const std::string& path, int flags, struct stat* info, std::string* error,
                bool* missing) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int cause = errno;
    if (missing != nullptr) *missing = cause == ENOENT;
    Report(error, path, Cause(cause));
    return -1;
  }
  if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
    ::close(fd);
    Report(error, path, "not a regular file");
    return -1;
  }
  // Reads and writes of a regular file do not block; plain mode from here.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The new contents in a temporary file beside the old one, carrying its
// owner and mode, renamed over it. `refused` tells that the folder or the
// owner change refused, which a write in place may still get past.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The replacement's name beside the file: <file>.XXXXXX, as mkstemp makes
// them, so that leftovers of either way are known by one pattern.
constexpr std::size_t kSuffixLength = 6;
constexpr char kSuffixLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsReplacementName(const char* name, const std::string& base) {
  const std::size_t length = std::strlen(name);
  if (length != base.size() + 1 + kSuffixLength ||
      base.compare(0, base.size(), name, base.size()) != 0 || name[base.size()] != '.') {
    return false;
  }
  for (std::size_t i = base.size() + 1; i < length; ++i) {
    if (std::strchr(kSuffixLetters, name[i]) == nullptr) return false;
  }
  return true;
}

// A file without a name in the folder of `path` (O_TMPFILE): until it is
// linked, a process killed while writing it leaves nothing behind, which
// matters for files that hold a password. -1 with errno where the file
// system cannot make one; the caller then names the file from the start.
int OpenUnnamed(const std::string& path, mode_t mode) {
  return ::open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// Gives the unnamed file a name of the replacement pattern; false with errno.
bool LinkUnnamed(int fd, const std::string& path, std::string* temporary) {
  static std::mt19937 random(std::random_device{}());
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = path + ".";
    for (std::size_t i = 0; i < kSuffixLength; ++i)
      *temporary += kSuffixLetters[random() % (sizeof(kSuffixLetters) - 1)];
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, temporary->c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool Replace(const std::string& path, const std::string& bytes, const struct stat* old,
             mode_t new_mode, std::string* error, bool* refused) {
  *refused = false;
  std::string temporary;
  int opened = OpenUnnamed(path, 0600);
  const bool unnamed = opened >= 0;
  if (!unnamed && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    temporary = path + ".XXXXXX";
    opened = ::mkostemp(temporary.data(), O_CLOEXEC);
  }
  Descriptor fd(opened);
  if (fd.get() < 0) {
    const int cause = errno;
    *refused = cause == EACCES || cause == EPERM;
    Report(error, path, "cannot create a file beside it: " + Cause(cause));
    return false;
  }
  const auto give_up = [&](bool owner_refused, const std::string& why) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    *refused = owner_refused;
    Report(error, path, why);
    return false;
  };
  if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
      ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
    return give_up(true, "cannot give the new file the old one's owner: " + Cause(errno));
  }
  if (::fchmod(fd.get(), old != nullptr ? (old->st_mode & 07777) : new_mode) != 0) {
    return give_up(false, "cannot set the mode: " + Cause(errno));
  }
  if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    return give_up(false, "write failed: " + Cause(errno));
  }
  if (unnamed && !LinkUnnamed(fd.get(), path, &temporary)) {
    temporary.clear();
    return give_up(false, "cannot name the new file: " + Cause(errno));
  }
  if (::close(fd.release()) != 0) return give_up(false, "write failed: " + Cause(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return give_up(false, "cannot replace it: " + Cause(errno));
  }
  return true;
}

}  // namespace

std::optional<SmallFile> ReadSmallFile(const std::string& path, std::size_t max_bytes,
                                       std::string* error, bool* missing) {
  if (missing != nullptr) *missing = false;
  struct stat info {};
  Descriptor fd(OpenRegular(path, O_RDONLY, &info, error, missing));
  if (fd.get() < 0) return std::nullopt;
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    Report(error, path, "larger than " + std::to_string(max_bytes) + " bytes");
    return std::nullopt;
  }
  SmallFile file;
  file.mode = info.st_mode & 07777;
  // One byte more than allowed shows a file that grew since it was looked at.
  file.bytes.resize(max_bytes + 1);
  std::size_t done = 0;
  while (done < file.bytes.size()) {
    const ssize_t n = ::read(fd.get(), file.bytes.data() + done, file.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Report(error, path, Cause(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > max_bytes) {
    Report(error, path, "larger than " + std::to_string(max_bytes) + " bytes");
    return std::nullopt;
  }
  file.bytes.resize(done);
  return file;
}

bool WriteSmallFile(const std::string& named_path, const std::string& bytes,
                    const SmallFileWrite& how, std::string* error) {
  // A link stays a link: the file it leads to is the one replaced.
  std::string path = named_path;
  struct stat link {};
  if (::lstat(named_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* target = ::realpath(named_path.c_str(), nullptr);
    if (target != nullptr) {
      path = target;
      std::free(target);
    }
  }
  struct stat info {};
  bool missing = false;
  Descriptor existing(OpenRegular(path, O_RDONLY, &info, error, &missing));
  if (existing.get() < 0 && !(missing && !how.must_exist)) return false;

  bool refused = false;
  if (Replace(path, bytes, existing.get() >= 0 ? &info : nullptr, how.new_file_mode, error,
              &refused)) {
    return true;
  }
  if (!refused || existing.get() < 0) return false;

  // The folder (or the owner change) refused; the file itself may still be
  // writable, and writing it in place keeps its inode, so owner and mode.
  struct stat again {};
  std::string in_place_error;
  Descriptor fd(OpenRegular(path, O_WRONLY, &again, &in_place_error, nullptr));
  if (fd.get() < 0) {
    if (error != nullptr) *error += "; in place: " + in_place_error.substr(path.size() + 2);
    return false;
  }
  if (!WriteAll(fd.get(), bytes) || ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0 ||
      ::fsync(fd.get()) != 0) {
    Report(error, path, "write in place failed: " + Cause(errno));
    return false;
  }
  return true;
}

int RemoveLeftoverReplacements(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!IsReplacementName(entry->d_name, base)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}
