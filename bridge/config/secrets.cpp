/*
 * Reads files by name, preferring a copy in $CREDENTIALS_DIRECTORY to the path given. Both the
 * trial open and the full read map the path through credentialPath() and then open it through
 * openRegular(), so they refuse the same files with the same messages. readSecret() builds on
 * readNamedFile(), puts the key in front of a failure and keeps only the first line. Nothing is
 * cached between calls.
 */
#include "config/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ostrak::bridge {

namespace {

const char* const kServiceHint =
    " (the service runs as a user of its own: hand it root-only files with LoadCredential=, see ostrak-bridge(1))";

// Opens a file and makes sure it is a regular file, without blocking on a
// FIFO; the descriptor, or throws std::runtime_error with the reason (and
// for a refusal, the hint).
int openRegular(const std::string& at) {
  const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved first, because building the message may itself change errno.
    const int e = errno;
    throw std::runtime_error(at + ": cannot be read: " + std::strerror(e) + (e == EACCES ? kServiceHint : ""));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the file judged is the one that will be read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(at + ": cannot be read: not a regular file");
  }
  return fd;
}

}  // namespace

std::string credentialPath(const std::string& path) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (!dir || !*dir) return path;
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // "certs/" has an empty base name; joined to the directory, it or a dot name would find a
  // directory, not a credential.
  if (base.empty() || base == "." || base == "..") return path;
  const std::string candidate = std::string(dir) + "/" + base;
  struct stat st {};
  return ::stat(candidate.c_str(), &st) == 0 ? candidate : path;
}

void openNamedFile(const std::string& path) { ::close(openRegular(credentialPath(path))); }

std::string readNamedFile(const std::string& path, std::size_t limit) {
  const std::string at = credentialPath(path);
  const int fd = openRegular(at);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw std::runtime_error(at + ": cannot be read: " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory stays within one buffer of the limit; exactly `limit`
    // bytes still pass.
    if (text.size() > limit) {
      ::close(fd);
      throw std::runtime_error(at + ": is larger than " + std::to_string(limit >> 10) + " KiB");
    }
  }
  ::close(fd);
  return text;
}

std::string readSecret(const std::string& key, const std::string& path,
                       const std::function<void(const std::string&)>& log) {
  std::string secret;
  try {
    secret = readNamedFile(path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(key + " " + e.what());
  }
  const std::string at = credentialPath(path);
  struct stat st {};
  // Equal paths mean no credential copy was chosen, so the mode of the configured file matters;
  // any permission bit for others triggers the warning.
  if (at == path && ::stat(at.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) && log)
    log("warning: " + key + " " + path +
        " can be read by others; make it root-only (chmod 600) and hand it to the service with "
        "LoadCredential=" + path.substr(path.rfind('/') + 1) + ":" + path + " (see ostrak-bridge(1))");
  // "abc\r\nxyz" yields "abc"; without a newline find() gives npos and the whole text stays. An
  // empty file yields an empty secret, not an error.
  secret = secret.substr(0, secret.find('\n'));
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

}  // namespace ostrak::bridge
