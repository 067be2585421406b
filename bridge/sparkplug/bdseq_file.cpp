#include "sparkplug/bdseq_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace ostrak::bridge {

std::string BdSeqFile::path() const { return directory_ + "/sparkplug-bdseq"; }

std::uint8_t BdSeqFile::load(std::string& note) const {
  if (directory_.empty()) {
    note = "no state directory (--state-dir, or $STATE_DIRECTORY under systemd): bdSeq starts at 0 and is not kept";
    return 0;
  }
  // A regular file of a few bytes; none at all on the first run; not read
  // through a link.
  const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) note = "cannot read " + path() + ": " + std::strerror(errno) + "; bdSeq starts at 0";
    return 0;
  }
  struct stat st {};
  char buffer[64];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) {
    note = path() + " is not a readable regular file; bdSeq starts at 0";
    return 0;
  }
  std::string text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > 255) {
    note = path() + " does not hold a number from 0 to 255; bdSeq starts at 0";
    return 0;
  }
  return static_cast<std::uint8_t>(v);
}

std::string BdSeqFile::problem() const {
  if (directory_.empty()) return "";
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";  // said when it is used
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "the state directory " + directory_ + " can be written by others (mode " + mode +
         "): make it this user's alone (chmod 700), or name another with --state-dir";
}

bool BdSeqFile::save(std::uint8_t next, std::string& error) const {
  if (directory_.empty()) return true;
  // A temporary name of its own, made new (O_EXCL: never a file or link
  // someone planted there), then renamed over the old one (which replaces
  // a link at that name, never writes through it).
  std::string tmp = path() + ".XXXXXX";
  const std::string text = std::to_string(next) + "\n";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int e = errno;
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path().c_str()) == 0) return true;
  error = "cannot write " + path() + ": " + std::strerror(ok ? errno : e);
  if (fd >= 0) ::unlink(tmp.c_str());
  return false;
}

}  // namespace ostrak::bridge
