// Winsock 2 (Windows).
#include <cstdio>
#include <mutex>
#include <thread>

#include "net.h"

#include <processthreadsapi.h>
#include <windows.h>

namespace ostrak::net {

// Implements the same functions on Winsock and the console API. Winsock must be started before it
// is used, so openStream, parseIPv4 and lookupIPv4, which need no socket to begin with, call
// startup themselves. New and accepted sockets pass through prepare. Console input reaches a poll
// loop by a detour: a detached thread reads stdin and sends the bytes into one end of a wake pair,
// and Input hands out the other end.
const int kWouldBlock = WSAEWOULDBLOCK;
// The same number as kWouldBlock, so only the call that failed tells a connect still going on from
// a send or recv that would have to wait.
const int kInProgress = WSAEWOULDBLOCK;  // a non-blocking connect that goes on
const int kInterrupted = WSAEINTR;
const int kTimedOut = WSAETIMEDOUT;
const int kRefused = WSAECONNREFUSED;
const int kConnectionReset = WSAECONNRESET;
const int kConnectionAborted = WSAECONNABORTED;
const int kShutDown = WSAESHUTDOWN;
const int kBrokenPipe = WSAESHUTDOWN;  // Winsock's name for sending after a shutdown
const int kNoSuchName = WSAHOST_NOT_FOUND;

namespace {

Socket prepare(Socket s) {
  // SOCKET is unsigned, so failure is a comparison with INVALID_SOCKET and not a test for a
  // negative number.
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long on = 1;
  ::ioctlsocket(s, static_cast<long>(FIONBIO), &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

}  // namespace

void startup() {
  static std::once_flag once;
  // Threads that arrive together wait here until WSAStartup has returned, so none goes on with
  // Winsock half started.
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int lastError() { return ::WSAGetLastError(); }

std::string errorText(int err) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast of &text; LocalFree gives it back. IGNORE_INSERTS leaves placeholders
  // such as %1 alone, since no arguments are passed for them.
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n > 0 && text ? std::string(text, n) : "error " + std::to_string(err);
  ::LocalFree(text);
  // System messages end in a full stop and a line break; without them the text fits inside a
  // longer sentence.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

Socket openStream() {
  startup();
  // Not inheritable from the moment it exists, so a process started by another thread before
  // prepare runs cannot inherit it.
  return prepare(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

Socket openListener(const sockaddr_in& address, int backlog) {
  const Socket s = openStream();
  if (s == kNoSocket) return s;
  BOOL exclusive = TRUE;  // no other program may take the same port
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
    // closesocket may replace the last error, so the one from bind or listen is put back for the
    // caller.
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return kNoSocket;
  }
  return s;
}

Socket accept(Socket listener) { return prepare(::accept(listener, nullptr, nullptr)); }

sockaddr_in localAddress(Socket s) {
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

sockaddr_in peerAddress(Socket s) {
  sockaddr_in a{};
  int len = sizeof a;
  ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

int connect(Socket s, const sockaddr_in& address) {
  return ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

int waitConnected(Socket s, int timeoutMs) {
  // select, not WSAPoll: WSAPoll does not report a refused connect on every
  // Windows version. A failed connect shows in the exception set.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  // 2500 ms becomes 2 s and 500000 microseconds. For a negative timeout the value goes unused:
  // select gets a null pointer and waits without limit.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument, which on POSIX is the highest descriptor plus one.
  const int ready = ::select(0, nullptr, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
  // A socket in either set gives 1, so success and refusal look alike here and pendingError tells
  // them apart.
  return ready == SOCKET_ERROR ? -1 : ready > 0 ? 1 : 0;
}

int pendingError(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return ::WSAGetLastError();
  return err;
}

int poll(std::span<PollEntry> entries, int timeoutMs) {
  return ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMs);
}

short pollOne(Socket s, short events, int timeoutMs) {
  WSAPOLLFD p{s, events, 0};
  const int ready = ::WSAPoll(&p, 1, timeoutMs);
  return ready > 0 ? p.revents : static_cast<short>(ready);
}

std::ptrdiff_t send(Socket s, std::span<const std::uint8_t> bytes) {
  const int n = ::send(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t recv(Socket s, std::span<std::uint8_t> into) {
  const int n = ::recv(s, reinterpret_cast<char*>(into.data()), static_cast<int>(into.size()), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void shutdownSend(Socket s) { ::shutdown(s, SD_SEND); }

void close(Socket s) { ::closesocket(s); }

void setNoDelay(Socket s) {
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void setReceiveBuffer(Socket s, int bytes) {
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void closeWithReset(Socket s) {
  // Linger on with a time of zero makes closesocket drop unsent data and reset the connection.
  const linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  ::closesocket(s);
}

bool parseIPv4(std::string_view text, in_addr& address) {
  startup();
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

int lookupIPv4(const std::string& host, in_addr& address) {
  startup();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return rc;
  if (found == nullptr) return WSAHOST_NOT_FOUND;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return 0;
}

// On Windows getaddrinfo returns Winsock error numbers, which the system's message table covers.
std::string lookupErrorText(int code) { return errorText(code); }

// Winsock has no socketpair, so the pair is a real TCP connection to a short-lived listener on
// loopback.
bool wakePair(Socket ends[2]) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one; localAddress then reads which it
  // was.
  const Socket listener = openListener(loopback, 1);
  if (listener == kNoSocket) return false;
  const sockaddr_in at = localAddress(listener);
  ends[0] = openStream();
  ::connect(ends[0], reinterpret_cast<const sockaddr*>(&at), sizeof at);
  // The connect above returns before it is done, and accept does not wait either, so the client
  // has to be waited for. If none comes within five seconds, accept gives kNoSocket and the
  // function returns false.
  pollOne(listener, POLLRDNORM, 5000);
  ends[1] = accept(listener);
  ::closesocket(listener);
  // Waits until the connecting end is writable, so that the first wake is not sent on an
  // unfinished connection.
  pollOne(ends[0], POLLWRNORM, 5000);
  return ends[1] != kNoSocket;
}

void setThreadName(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up, so
  // that older systems still run.
  using Setter = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up on the first call and kept, null included, so later calls cost only the test below.
  static const auto set = reinterpret_cast<Setter>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  // Widens byte by byte, which keeps ASCII names as they are.
  const std::wstring wide(name.begin(), name.end());
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace ostrak::net

namespace ostrak::console {

namespace {
void (*g_handler)() = nullptr;
// Windows calls this on a thread of its own, so the handler runs beside the main thread rather
// than interrupting it.
BOOL WINAPI onConsoleEvent(DWORD) {
  if (g_handler) g_handler();
  // TRUE marks the event as handled, so the default handler, which would end the process on
  // Ctrl-C, does not run.
  return TRUE;
}
}  // namespace

void wakeOnContinue() {}

void onStopRequest(void (*handler)()) {
  g_handler = handler;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void onReloadRequest(void (*)()) {}  // no SIGHUP on Windows

Input::Input() {
  if (!net::wakePair(pair_)) return;
  // The socket is captured by value and the thread detached: it may sit in fgets for as long as no
  // input comes, so nothing could join it promptly, and it never touches the Input object.
  std::thread([writer = pair_[0]] {
    char line[4096];
    // Hands over at most 4095 characters at a time, so a longer line reaches the reader in several
    // pieces.
    while (std::fgets(line, sizeof line, stdin)) {
      const std::string_view text(line);
      if (net::send(writer, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) < 0) break;
    }
    // Once the bytes already sent have been read, recv on the other end gives 0, which Input::read
    // passes on as the end.
    net::shutdownSend(writer);  // the end of the input
  }).detach();
}

net::PollEntry Input::entry() const { return {pair_[1], POLLRDNORM, 0}; }

std::ptrdiff_t Input::read(std::span<std::uint8_t> into) { return net::recv(pair_[1], into); }

}  // namespace ostrak::console

namespace ostrak::limits {

// Winsock has no per-process limit on sockets short of memory.
std::string ensureOpenFiles(std::size_t) { return ""; }

}  // namespace ostrak::limits
