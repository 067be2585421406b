// Sockets and thread names: the one place that knows the operating system.
// POSIX on Linux and macOS, Winsock 2 on Windows. The TCP client, the
// simulator, the command-line tool and the tests' fake device call these
// instead of the system, so a port touches this folder alone.
//
// Errors are the system's numbers (errno, or WSAGetLastError on Windows);
// the k* constants below name the ones whose role the callers act on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#endif

namespace ostrak::net {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
using PollEntry = pollfd;
#endif

// Error numbers by role.
extern const int kWouldBlock;
extern const int kInProgress;
extern const int kInterrupted;
extern const int kTimedOut;
extern const int kRefused;
extern const int kConnectionReset;
extern const int kConnectionAborted;
extern const int kShutDown;
extern const int kBrokenPipe;
// The resolver's code for a name that does not exist.
extern const int kNoSuchName;

// Starts the socket library once per process (Winsock); nothing on POSIX.
// Every function below calls it first where needed.
void startup();

// The calling thread's last socket error, and its text as the system gives it.
int lastError();
std::string errorText(int err);

// A non-blocking IPv4 stream socket that child processes do not inherit and
// that never raises SIGPIPE; kNoSocket on failure (see lastError).
Socket openStream();
// A non-blocking listener on `address` (SO_REUSEADDR on POSIX); kNoSocket on failure.
Socket openListener(const sockaddr_in& address, int backlog);
// Accepts one waiting client, non-blocking; kNoSocket when none waits.
Socket accept(Socket listener);
// The address a socket is bound to.
sockaddr_in localAddress(Socket s);
// The address of a connected socket's peer (zero when it has none).
sockaddr_in peerAddress(Socket s);

// 0, or -1 with lastError() (kInProgress while a non-blocking connect goes on).
int connect(Socket s, const sockaddr_in& address);
// Waits up to timeoutMs for a non-blocking connect to end, either way: 1
// (then pendingError tells how), 0 at the limit, -1 on error.
int waitConnected(Socket s, int timeoutMs);
// The pending error of a socket (SO_ERROR), 0 if none.
int pendingError(Socket s);
// Waits up to timeoutMs (-1: no limit) for any entry; the number ready, 0 at
// the limit, -1 on error.
int poll(std::span<PollEntry> entries, int timeoutMs);
// One socket: its returned events, 0 at the limit, -1 on error.
short pollOne(Socket s, short events, int timeoutMs);
// Bytes sent or received, or -1 with lastError(); recv gives 0 at end of stream.
std::ptrdiff_t send(Socket s, std::span<const std::uint8_t> bytes);
std::ptrdiff_t recv(Socket s, std::span<std::uint8_t> into);
void shutdownSend(Socket s);
void close(Socket s);

// Sends small writes at once (TCP_NODELAY), without waiting for the peer
// to acknowledge earlier ones.
void setNoDelay(Socket s);

// Options the tests' fake device uses.
void setReceiveBuffer(Socket s, int bytes);
void closeWithReset(Socket s);  // an abortive close: the peer sees a reset

// A dotted-decimal IPv4 address, used unchanged.
bool parseIPv4(std::string_view text, in_addr& address);
// The system's resolver, IPv4 only: 0 with the first address, or a
// resolver code whose text lookupErrorText gives.
int lookupIPv4(const std::string& host, in_addr& address);
std::string lookupErrorText(int code);

// Two connected sockets on loopback: a write to one wakes a poll on the
// other (a signal handler's or another thread's way into a poll loop).
bool wakePair(Socket ends[2]);

// Names the calling thread for debuggers and tools, where the system allows
// it (at most 15 characters are kept on Linux).
void setThreadName(const std::string& name);

}  // namespace ostrak::net

namespace ostrak::console {

// Calls `handler` on Ctrl-C and on SIGTERM (POSIX) or the console's close
// (Windows), from wherever the system delivers them: the handler may only
// do what a signal handler may (such as net::send on a socket). Writing to a
// closed pipe no longer ends the program.
void onStopRequest(void (*handler)());
// Calls `handler` on SIGHUP (POSIX; never on Windows), under the same rules.
void onReloadRequest(void (*handler)());
// A process stopped (SIGSTOP) and continued: the wait under way ends at
// once (EINTR), rather than running out its time, so that the first thing
// after a stop comes without delay. Nothing on Windows.
void wakeOnContinue();

// Standard input as something a net::poll can wait on: stdin itself on
// POSIX; on Windows, where a console or pipe cannot be polled with sockets,
// a thread of its own reads it and hands the bytes over a socket pair.
class Input {
 public:
  Input();
  net::PollEntry entry() const;
  // Bytes read, 0 at the end of the input, -1 on error.
  std::ptrdiff_t read(std::span<std::uint8_t> into);

 private:
  net::Socket pair_[2] = {net::kNoSocket, net::kNoSocket};
};

}  // namespace ostrak::console

namespace ostrak::limits {

// Makes room for `needed` open files (sockets count) in this process: raises
// the soft limit towards the hard limit where it is lower. Empty when there
// is room; otherwise a sentence that says what the limit is and how to
// raise it.
std::string ensureOpenFiles(std::size_t needed);

}  // namespace ostrak::limits
