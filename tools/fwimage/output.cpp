// Output files: written whole or not at all, never through a name another user could plant.
//
// The bytes go to a new temporary file that mkstemp creates (O_EXCL: never an existing name,
// never a symlink) in the folder of the output, which is then renamed onto the output; a
// failure removes it, and so does SIGINT, SIGTERM, SIGHUP or SIGQUIT while it exists (the
// signal then ends the program as it would have). A file-size limit (SIGXFSZ) makes the write
// fail with EFBIG instead of killing the program, so that the temporary file is removed and
// the refusal reported.
//
// What --out may name: a regular file, which is replaced whole and keeps its permission bits;
// a new name; or a symlink, which is followed (to its final target, which must itself be a
// regular file or a new name in an existing folder) and whose target is replaced, the symlink
// itself left as it is. A device, FIFO, socket or folder is refused before anything is written.
#include "cli.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fwimage {

namespace {

// The temporary file that exists right now, for the signal handler (empty when none).
char gTemporary[PATH_MAX + 32];

extern "C" void RemoveTemporaryAndDie(int signal) {
  if (gTemporary[0] != 0) {
    ::unlink(gTemporary);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Handlers installed while a temporary file exists; the previous ones come back after.
class TemporaryGuard {
public:
  explicit TemporaryGuard(const std::string &path) {
    std::strncpy(gTemporary, path.c_str(), sizeof gTemporary - 1);
    struct sigaction cleanup {};
    cleanup.sa_handler = RemoveTemporaryAndDie;
    sigemptyset(&cleanup.sa_mask);
    for (size_t i = 0; i < std::size(kCaught); ++i) {
      sigaction(kCaught[i], &cleanup, &previous_[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previousXfsz_);
  }
  ~TemporaryGuard() {
    for (size_t i = 0; i < std::size(kCaught); ++i) {
      sigaction(kCaught[i], &previous_[i], nullptr);
    }
    sigaction(SIGXFSZ, &previousXfsz_, nullptr);
    gTemporary[0] = 0;
  }
  TemporaryGuard(const TemporaryGuard &) = delete;
  TemporaryGuard &operator=(const TemporaryGuard &) = delete;

private:
  struct sigaction previous_[std::size(kCaught)]{};
  struct sigaction previousXfsz_ {};
};

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a regular file";
}

// The name the bytes go to: `path`, or the final target of a symlink.
std::string Destination(const std::string &path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    return path;
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) {
    return resolved;
  }
  // A dangling symlink: its target is a new name when the folder it lies in exists.
  const int error = errno;
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (error != ENOENT || n <= 0) {
    Bad(path + ": symlink cannot be followed: " + std::strerror(error));
  }
  target[n] = 0;
  std::string full = target;
  if (full[0] != '/') {
    const size_t slash = path.rfind('/');
    full = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + full;
  }
  struct stat again {};
  if (::lstat(full.c_str(), &again) == 0) {
    Bad(path + ": symlink to " + full + ", which is itself a symlink that cannot be followed");
  }
  return full;
}

} // namespace

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  const std::string target = Destination(path);
  const std::string named = target == path ? path : path + " (symlink to " + target + ")";
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    Bad(named + ": is " + KindOf(existing.st_mode) +
        "; --out must be a regular file or a new name");
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary =
      (slash == std::string::npos ? std::string() : folder) + "." + base + ".fwimage-XXXXXX";
  if (temporary.size() >= PATH_MAX) {
    Bad(named + ": cannot be written: name too long");
  }
  // Signals are held back between the creation of the temporary file and the guard that
  // removes it on one.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  const int createError = errno;
  std::optional<TemporaryGuard> guard;
  if (fd >= 0) {
    guard.emplace(temporary);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    Bad(named + ": cannot be written: " + std::strerror(createError));
  }
  const auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    Bad(named + ": cannot be written: " + std::strerror(error));
  };
  // A replaced file keeps its permission bits; a new one gets 0666 less the umask, as any
  // file a program creates.
  mode_t mode = 0;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) {
    fail(errno);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      fail(n < 0 ? errno : ENOSPC);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    fail(errno);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Bad(named + ": cannot be written: " + std::strerror(error));
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Bad(named + ": cannot be written: " + std::strerror(error));
  }
}

} // namespace fwimage
