// POSIX sockets (Linux, macOS).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net.h"

namespace ostrak::net {

// Implements the net, console and limits functions on the POSIX calls, for the most part one
// system call to a function. New stream sockets, accepted clients and both wake ends pass through
// prepare, which sees that they are non-blocking and closed on exec. A socket call that fails
// leaves its reason in errno, which the next system call may change, so lastError has to be asked
// right after the failure. The console part keeps its handlers in two globals, because a signal
// handler is given no argument of the program's own.
const int kWouldBlock = EWOULDBLOCK;
const int kInProgress = EINPROGRESS;
const int kInterrupted = EINTR;
const int kTimedOut = ETIMEDOUT;
const int kRefused = ECONNREFUSED;
const int kConnectionReset = ECONNRESET;
const int kConnectionAborted = ECONNABORTED;
const int kShutDown = ESHUTDOWN;
const int kBrokenPipe = EPIPE;
const int kNoSuchName = EAI_NONAME;

namespace {

#ifdef MSG_NOSIGNAL
// A send to a peer that is gone then fails with EPIPE (kBrokenPipe) instead of raising SIGPIPE,
// whose default action ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Where the system has them, sockets are made non-blocking and not
// inherited in the same call, so that a process started meanwhile by
// another thread cannot inherit them.
#ifdef SOCK_CLOEXEC
constexpr int kAtomicFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
#else
// Zero also turns prepare's default argument to false, so that it sets the flags with fcntl once
// the socket exists.
constexpr int kAtomicFlags = 0;
#endif

// Non-blocking, not inherited, no SIGPIPE. Where the flags came with the
// call that made the socket, nothing is left to do.
Socket prepare(Socket s, bool flagsSet = kAtomicFlags != 0) {
  // Makes no call for a failed socket, so errno still holds the reason for lastError.
  if (s < 0) return kNoSocket;
  if (!flagsSet) {
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  }
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return s;
}

}  // namespace

void startup() {}

int lastError() { return errno; }

std::string errorText(int err) { return std::strerror(err); }

Socket openStream() { return prepare(::socket(AF_INET, SOCK_STREAM | kAtomicFlags, 0)); }

Socket openListener(const sockaddr_in& address, int backlog) {
  const Socket s = openStream();
  if (s == kNoSocket) return s;
  // Lets a restarted program bind its port again while connections of the run before are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
    // close may set errno itself, so the reason bind or listen failed is carried across it.
    const int err = errno;
    ::close(s);
    errno = err;
    return kNoSocket;
  }
  return s;
}

Socket accept(Socket listener) {
#ifdef __linux__
  return prepare(::accept4(listener, nullptr, nullptr, kAtomicFlags));
#else
  // Plain accept takes no flags, so prepare is told to set them even where kAtomicFlags is not
  // zero.
  return prepare(::accept(listener, nullptr, nullptr), false);
#endif
}

sockaddr_in localAddress(Socket s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

sockaddr_in peerAddress(Socket s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

int connect(Socket s, const sockaddr_in& address) {
  return ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int waitConnected(Socket s, int timeoutMs) {
  // A refused connect shows as POLLERR or POLLHUP, which is positive too and gives 1; pendingError
  // then returns ECONNREFUSED.
  const short ready = pollOne(s, POLLOUT, timeoutMs);
  return ready > 0 ? 1 : ready;
}

int pendingError(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has come.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int poll(std::span<PollEntry> entries, int timeoutMs) {
  return ::poll(entries.data(), static_cast<nfds_t>(entries.size()), timeoutMs);
}

short pollOne(Socket s, short events, int timeoutMs) {
  pollfd p{s, events, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  // The events may hold POLLERR, POLLHUP or POLLNVAL without having been asked for.
  return ready > 0 ? p.revents : static_cast<short>(ready);
}

std::ptrdiff_t send(Socket s, std::span<const std::uint8_t> bytes) {
  return ::send(s, bytes.data(), bytes.size(), kSendFlags);
}

std::ptrdiff_t recv(Socket s, std::span<std::uint8_t> into) { return ::recv(s, into.data(), into.size(), 0); }

void shutdownSend(Socket s) { ::shutdown(s, SHUT_WR); }

void close(Socket s) { ::close(s); }

void setNoDelay(Socket s) {
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void setReceiveBuffer(Socket s, int bytes) { ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void closeWithReset(Socket s) {
  // Linger on with a time of zero: close drops unsent data and sends a reset instead of a FIN.
  const linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(s);
}

bool parseIPv4(std::string_view text, in_addr& address) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

int lookupIPv4(const std::string& host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return rc;
  if (found == nullptr) return EAI_NONAME;
  // Copied out before the list is freed. The cast holds because the hints ask for AF_INET alone.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return 0;
}

// Resolver codes are numbered apart from errno, so errorText would give the wrong text for them.
std::string lookupErrorText(int code) { return ::gai_strerror(code); }

// Both ends are non-blocking, so a wake sent from a signal handler cannot hang on a full buffer;
// the bytes already waiting there wake the reader anyway.
bool wakePair(Socket ends[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | kAtomicFlags, 0, fds) != 0) return false;
  ends[0] = prepare(fds[0]);
  ends[1] = prepare(fds[1]);
  return true;
}

void setThreadName(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.c_str());
#elif defined(__linux__)
  // Linux refuses a longer name outright rather than shortening it.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace ostrak::net

namespace ostrak::console {

namespace {
void (*g_stop)() = nullptr;
void (*g_reload)() = nullptr;
extern "C" void onSignal(int sig) {
  if (sig == SIGCONT) return;  // only to end the wait under way
  void (*handler)() = sig == SIGHUP ? g_reload : g_stop;
  if (handler) handler();
}
void catchSignal(int sig) {
  struct sigaction sa {};
  // The flags stay zero, without SA_RESTART, so a blocking call that the signal interrupts returns
  // EINTR.
  sa.sa_handler = onSignal;
  ::sigaction(sig, &sa, nullptr);
}
}  // namespace

void onStopRequest(void (*handler)()) {
  // Stored before the signals are caught, so that one arriving at once already finds its handler.
  g_stop = handler;
  catchSignal(SIGTERM);
  catchSignal(SIGINT);
  ::signal(SIGPIPE, SIG_IGN);
}

void onReloadRequest(void (*handler)()) {
  g_reload = handler;
  catchSignal(SIGHUP);
}

void wakeOnContinue() { catchSignal(SIGCONT); }

Input::Input() = default;

net::PollEntry Input::entry() const { return {STDIN_FILENO, POLLIN, 0}; }

std::ptrdiff_t Input::read(std::span<std::uint8_t> into) { return ::read(STDIN_FILENO, into.data(), into.size()); }

}  // namespace ostrak::console

namespace ostrak::limits {

std::string ensureOpenFiles(std::size_t needed) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return "";
  const auto want = static_cast<rlim_t>(needed);
  if (l.rlim_cur != RLIM_INFINITY && l.rlim_cur < want) {
    rlimit raised = l;
    // Needing 10000 with a soft limit of 1024 and a hard one of 4096, this asks for 4096, and the
    // sentence below then names 4096. With a hard limit of 524288 it takes all of that; with none,
    // exactly 10000.
    raised.rlim_cur = l.rlim_max == RLIM_INFINITY ? want : l.rlim_max;
    // If raising fails, l keeps the old values, so the text names the limit really in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= want) return "";
  return "this needs about " + std::to_string(needed) + " open files, but the limit is " +
         std::to_string(l.rlim_cur) + " (raise it with ulimit -n, or LimitNOFILE= for a service)";
}

}  // namespace ostrak::limits
