#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "http/request.h"
#include "http/tls.h"

namespace ostrak::bridge {

using Clock = std::chrono::steady_clock;

HttpReply textReply(int status, std::string text) {
  HttpReply r;
  r.status = status;
  r.body = std::move(text) + "\n";
  return r;
}

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string hex(std::size_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

struct HttpServer::Conn {
  std::uint64_t id;
  int fd;
  std::uint32_t addr;
  std::string peer;
  std::unique_ptr<Transport> io;
  // The request under way.
  RequestReader request{{HttpServer::kMaxUrl, HttpServer::kMaxHead, HttpServer::kMaxBody}};
  bool complete = false;  // it is whole (or refused): an answer is under way
  bool head = false;      // a whole HEAD request: its answer has no body
  std::string leftover;  // bytes after a whole request, parsed once it is answered
  // The answer under way: what waits to be written, in segments (a
  // broadcast message is one segment shared by every stream).
  std::deque<std::shared_ptr<const std::string>> queue;
  std::size_t queueAt = 0, queued = 0;  // written of the first; bytes in all
  std::function<std::string()> parts;   // the rest of the body, made as it goes
  bool chunked = false;
  std::uint64_t answers = 0;  // answers sent on this connection
  bool closeAfter = false;
  bool waiting = false;  // for a later reply
  bool lingering = false;  // answered and shut for writing: what still comes is read and dropped, briefly
  // An event stream: messages that came while its first events were still
  // being made wait here.
  bool stream = false;
  bool large = false;  // it had an answer made in parts (a snapshot of many devices)
  std::deque<std::shared_ptr<const std::string>> backlog;
  std::size_t backlogBytes = 0;
  EventLoop::TimerId timer = 0;
  short events = 0;

  std::size_t behind() const { return queued - queueAt + backlogBytes; }
  bool idle() const { return queue.empty() && !parts; }
  void push(std::shared_ptr<const std::string> s) {
    if (s->empty()) return;
    queued += s->size();
    queue.push_back(std::move(s));
  }
  void push(std::string s) { push(std::make_shared<const std::string>(std::move(s))); }
  // One message of a body or a stream, framed as a chunk when chunked.
  void message(std::shared_ptr<const std::string> m) {
    static const auto crlf = std::make_shared<const std::string>("\r\n");
    if (m->empty()) return;
    if (chunked) push(hex(m->size()) + "\r\n");
    push(std::move(m));
    if (chunked) push(crlf);
  }
};

HttpServer::HttpServer(EventLoop& loop, Handler handler) : loop_(loop), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  loop_.cancel(retryAccept_);
  loop_.cancel(trim_);
  loop_.cancel(keepAlive_);
  while (!conns_.empty()) close(*conns_.begin()->second);
  if (listen_ >= 0) {
    if (!paused_) loop_.unwatch(listen_);
    ::close(listen_);
  }
}

void HttpServer::start(const std::string& host, std::uint16_t port, const std::string& certPem,
                       const std::string& keyPem, int inherited) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &at.sin_addr) != 1)
    throw std::runtime_error("HTTP: '" + host + "' is not a dotted IPv4 address");
  if (!certPem.empty()) tls_ = std::make_unique<TlsContext>(certPem, keyPem);
  if (inherited >= 0) {
    sockaddr_in was{};
    socklen_t size = sizeof was;
    if (::getsockname(inherited, reinterpret_cast<sockaddr*>(&was), &size) == 0 && size == sizeof was &&
        was.sin_family == AF_INET && was.sin_addr.s_addr == at.sin_addr.s_addr && (port == 0 || was.sin_port == at.sin_port)) {
      ::fcntl(inherited, F_SETFD, FD_CLOEXEC);
      ::fcntl(inherited, F_SETFL, ::fcntl(inherited, F_GETFL) | O_NONBLOCK);
      listen_ = inherited;
      port_ = ntohs(was.sin_port);
      loop_.watch(listen_, POLLIN, [this](short) { accept(); });
      return;
    }
    ::close(inherited);  // the file names another address now
  }
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw std::runtime_error(std::string("HTTP: cannot make a socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_, 1024) != 0) {
    const int e = errno;
    ::close(listen_);
    listen_ = -1;
    const std::string where = host + ":" + std::to_string(port);
    if (e == EADDRINUSE)
      throw std::runtime_error("HTTP: " + where + " is in use (another bridge, or another program): set [http] listen "
                               "to another address, or to an empty string to turn HTTP off");
    throw std::runtime_error("HTTP: cannot listen on " + where + ": " + std::strerror(e) +
                             (e == EADDRNOTAVAIL ? " (not an address of this machine): set [http] listen" : "") +
                             (e == EACCES ? " (a port below 1024 needs privileges): set [http] listen" : ""));
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &size);
  port_ = ntohs(bound.sin_port);
  loop_.watch(listen_, POLLIN, [this](short) { accept(); });
}

void HttpServer::pauseAccepting(bool paused) {
  if (paused == paused_ || listen_ < 0) return;
  paused_ = paused;
  if (paused)
    loop_.unwatch(listen_);
  else
    loop_.watch(listen_, POLLIN, [this](short) { accept(); });
}

// Every request slot taken: room for the next client, at the cost of the
// connection with least to lose: an idle keep-alive one (answered, and
// nothing asked since), else the oldest that has not sent a whole request
// (a slow or silent one). Never one whose answer is under way. Many
// addresses holding idle or slow connections cannot lock another out.
bool HttpServer::makeRoom() {
  Conn *idle = nullptr, *slow = nullptr;
  for (auto& [id, c] : conns_) {
    if (c->stream || c->complete || c->waiting || c->lingering || !c->idle()) continue;
    Conn*& pick = !c->request.started() && c->answers > 0 ? idle : slow;
    if (!pick || c->id < pick->id) pick = c.get();
  }
  Conn* victim = idle ? idle : slow;
  if (!victim) return false;
  ++evicted_;
  if (log)
    log("http room", "HTTP: every request slot in use; closed " + std::string(idle ? "an idle" : "a slow") +
                         " connection from " + victim->peer + " to make room");
  close(*victim);
  return true;
}

void HttpServer::accept() {
  for (int i = 0; i < 64; ++i) {  // a burst at a time, then the loop's other work
    if (requests_ >= kMaxRequests && !makeRoom()) {
      pauseAccepting(true);  // again as soon as one closes
      return;
    }
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: try again shortly rather than spin.
        if (log) log("http accept", std::string("HTTP: cannot accept a connection: ") + std::strerror(errno));
        pauseAccepting(true);
        loop_.cancel(retryAccept_);
        retryAccept_ = loop_.after(std::chrono::milliseconds(200), [this] {
          retryAccept_ = 0;
          pauseAccepting(false);
        });
      }
      return;  // EAGAIN: all taken; others: the next readiness
    }
    const std::uint32_t addr = ntohl(from.sin_addr.s_addr);
    if (requestsFrom_[addr] >= kMaxRequestsPerAddress) {
      ::close(fd);  // that address has its share
      continue;
    }
    ++requestsFrom_[addr];
    ++requests_;
    const int one = 1, sendBuffer = kRequestSendBuffer;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    auto c = std::make_unique<Conn>();
    c->id = nextId_++;
    c->fd = fd;
    c->addr = addr;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    c->peer = text;
    c->io = tls_ ? tls_->open(fd) : plainTransport(fd);
    if (!c->io) {
      ::close(fd);
      --requestsFrom_[addr];
      --requests_;
      continue;
    }
    Conn& ref = *c;
    conns_[c->id] = std::move(c);
    startRequest(ref);
    ref.events = POLLIN;
    const std::uint64_t id = ref.id;
    loop_.watch(fd, POLLIN, [this, id](short revents) { onEvent(id, revents); });
  }
}

HttpServer::Conn* HttpServer::find(std::uint64_t id) {
  const auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

void HttpServer::startRequest(Conn& c) {
  c.request.reset();
  c.complete = c.waiting = c.head = false;
  // Nothing under way: closed when idle this long.
  deadline(c, kIdle, 0);
}

void HttpServer::deadline(Conn& c, Clock::duration d, int status) {
  loop_.cancel(c.timer);
  const std::uint64_t id = c.id;
  c.timer = loop_.after(d, [this, id, status] {
    Conn* x = find(id);
    if (!x) return;
    x->timer = 0;
    if (status == 0 || !x->queue.empty() || x->complete) {
      close(*x);
      return;
    }
    refuse(*x, status, "the request did not arrive whole within " + std::to_string(kRequestDeadline.count()) + " s");
  });
}

void HttpServer::onEvent(std::uint64_t id, short revents) {
  Conn* c = find(id);
  if (!c) return;
  if (revents & (POLLERR | POLLHUP)) {  // reset, or gone both ways
    close(*c);
    return;
  }
  if ((revents & POLLOUT) || c->io->wantsWrite) {
    if (c->io->wantsWrite) {
      c->io->wantsWrite = false;
      if (!readSome(*c)) return;
    }
    if (!flush(*c)) return;
  }
  if (revents & POLLIN) {
    if (!readSome(*c)) return;
  }
  interest(*c);
}

void HttpServer::interest(Conn& c) {
  // Reading while a request comes, and always on a stream (to see its end);
  // writing while something waits to go.
  const bool reading = !c.complete || c.stream || c.lingering;
  const bool writing = !c.idle() || (c.stream && c.behind() > 0) || c.io->wantsWrite;
  const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
  if (events != c.events) {
    c.events = events;
    loop_.setEvents(c.fd, events);
  }
}

bool HttpServer::readSome(Conn& c) {
  char buf[16384];
  for (int i = 0; i < 4; ++i) {
    if (c.complete && !c.stream && !c.lingering) return true;  // answering: the rest waits in the socket
    const long n = c.io->read(buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      close(c);
      return false;
    }
    if (c.stream || c.lingering) continue;  // nothing to say any more: read and dropped
    if (!feed(c, buf, static_cast<std::size_t>(n))) return false;
  }
  return true;
}

bool HttpServer::feed(Conn& c, const char* data, std::size_t n) {
  if (c.complete) {  // pipelined: parsed once this answer is out
    if (c.leftover.size() + n > kMaxHead + kMaxBody) {
      close(c);
      return false;
    }
    c.leftover.append(data, n);
    return true;
  }
  if (!c.request.started() && n > 0) deadline(c, kRequestDeadline, 408);  // the whole request from its first byte
  std::size_t used = 0;
  switch (c.request.read(data, n, used)) {
    case RequestReader::Step::Whole:
      c.complete = true;
      if (used < n) c.leftover.append(data + used, n - used);
      return dispatch(c);
    case RequestReader::Step::Refused: return refuse(c, c.request.status(), c.request.why());
    case RequestReader::Step::More: break;
  }
  if (c.request.continueNow()) {  // the head is in and the body is awaited: say so (once)
    c.push(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
    return flush(c);
  }
  return true;
}

bool HttpServer::refuse(Conn& c, int status, const std::string& why) {
  // The answer closes the connection: what follows in it cannot be trusted.
  c.complete = true;
  c.closeAfter = true;
  c.leftover.clear();
  return send(c, textReply(status, why));
}

bool HttpServer::dispatch(Conn& c) {
  loop_.cancel(c.timer);
  c.timer = 0;
  if (const auto problem = c.request.check()) return refuse(c, problem->first, problem->second);
  if (!c.request.keepAlive()) c.closeAfter = true;
  c.head = c.request.head();
  HttpRequest request{c.request.method(), c.request.path(), c.request.body(), c.peer};
  const RequestReader* reader = &c.request;
  request.header = [reader](const char* name) { return reader->header(name); };
  request.login = [reader] { return reader->login(); };
  HttpReply r;
  try {
    r = handler_(request);
  } catch (...) {
    r = textReply(500, "internal error");
  }
  if (!r.later) return send(c, std::move(r));
  // A reply that comes later: the connection waits for it (bounded, in case
  // it never comes), reading nothing meanwhile.
  c.waiting = true;
  const std::uint64_t id = c.id;
  deadline(c, std::chrono::seconds(60), 0);
  struct Later {
    bool once = false, inCall = true;
    std::optional<HttpReply> now;
  };
  auto state = std::make_shared<Later>();
  try {
    r.later([this, id, state](HttpReply reply) {
      if (state->once) return;
      state->once = true;
      if (state->inCall) {
        state->now = std::move(reply);
        return;
      }
      Conn* x = find(id);
      if (!x || !x->waiting) return;  // gone with its connection
      x->waiting = false;
      if (send(*x, std::move(reply))) interest(*x);
    });
  } catch (...) {
    if (!state->once) {
      state->once = true;
      state->now = textReply(500, "internal error");
    }
  }
  state->inCall = false;
  if (state->now) {
    c.waiting = false;
    return send(c, std::move(*state->now));
  }
  return true;
}

bool HttpServer::send(Conn& c, HttpReply r) {
  const bool head = c.head;
  const bool v11 = c.request.v11();
  if (r.eventStream && !head) {
    if (streams_.size() >= kMaxStreams || streamsFrom_[c.addr] >= kMaxStreamsPerAddress) {
      r = textReply(503, "too many event streams; close one and try again");
      r.headers["Retry-After"] = "5";
    } else {
      // From a request slot to a stream slot: the address may ask more.
      c.stream = true;
      streams_.insert(c.id);
      ++streamsFrom_[c.addr];
      if (--requestsFrom_[c.addr] == 0) requestsFrom_.erase(c.addr);
      --requests_;
      pauseAccepting(false);
      const int size = kStreamSendBuffer;
      ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      loop_.cancel(c.timer);
      c.timer = 0;
      if (keepAlive_ == 0) keepAlive();
    }
  }
  const bool unsized = c.stream || (r.parts && !r.eventStream);
  std::string out = "HTTP/1." + std::string(v11 ? "1" : "0") + " " + std::to_string(r.status) + " " + reason(r.status) +
                    "\r\nContent-Type: " + r.contentType + "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  c.chunked = false;
  if (!unsized) {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  } else if (!head) {
    if (v11) {
      c.chunked = true;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      c.closeAfter = true;  // the end of the connection ends the body
    }
  }
  if (c.closeAfter)
    out += "Connection: close\r\n";
  else if (!v11)
    out += "Connection: keep-alive\r\n";  // HTTP/1.0 closes unless told
  out += "\r\n";
  c.queue.clear();
  c.queueAt = c.queued = 0;
  c.parts = nullptr;
  if (!unsized && !head) out += r.body;
  c.push(std::move(out));
  if (unsized && !head) {
    c.message(std::make_shared<const std::string>(std::move(r.body)));
    c.parts = std::move(r.parts);
    c.large = true;
  }
  ++answered_[{r.route.empty() ? std::string("none") : r.route, r.status}];
  ++c.answers;
  if (!c.stream) deadline(c, kSendDeadline, 0);
  return flush(c);
}

bool HttpServer::flush(Conn& c) {
  for (;;) {
    if (c.queue.empty()) {
      if (c.parts) {
        std::string part;
        try {
          part = c.parts();
        } catch (...) {
          close(c);  // a body cut short: never a whole-looking one
          return false;
        }
        if (part.empty()) {
          c.parts = nullptr;
          if (!c.stream && c.chunked) c.push(std::string("0\r\n\r\n"));
          // A stream's messages that came meanwhile follow its first events.
          for (auto& m : c.backlog) c.message(std::move(m));
          c.backlog.clear();
          c.backlogBytes = 0;
        } else {
          c.message(std::make_shared<const std::string>(std::move(part)));
        }
        continue;
      }
      if (c.stream || c.waiting || c.lingering || !c.complete) return true;
      return finish(c);
    }
    std::string_view pieces[16];
    std::size_t count = 0, at = c.queueAt;
    for (const auto& seg : c.queue) {
      if (count == 16) break;
      pieces[count++] = std::string_view(*seg).substr(at);
      at = 0;
    }
    const long sent = c.io->write(std::span(pieces, count));
    if (sent == 0) return true;
    if (sent < 0) {
      close(c);
      return false;
    }
    auto n = static_cast<std::size_t>(sent);
    // What went: whole segments off the front, then into the next.
    while (n > 0) {
      const std::size_t left = c.queue.front()->size() - c.queueAt;
      if (n < left) {
        c.queueAt += n;
        break;
      }
      n -= left;
      c.queued -= c.queue.front()->size();
      c.queue.pop_front();
      c.queueAt = 0;
    }
  }
}

bool HttpServer::finish(Conn& c) {
  // A whole answer is out.
  if (c.lingering) return true;
  if (c.closeAfter) {
    // The client may still be sending (a body refused halfway): closing
    // now would reset the connection and lose the answer. Shut for
    // writing, read and drop what comes, close at its end or after 1 s.
    c.lingering = true;
    c.io->shutdownWrite();
    deadline(c, std::chrono::seconds(1), 0);
    interest(c);
    return true;
  }
  startRequest(c);
  interest(c);
  if (!c.leftover.empty()) {
    std::string next = std::move(c.leftover);
    c.leftover.clear();
    if (!feed(c, next.data(), next.size())) return false;
  }
  if (c.io->pending() && !c.complete) return readSome(c);
  return true;
}

void HttpServer::close(Conn& c) {
  loop_.cancel(c.timer);
  loop_.unwatch(c.fd);
  c.io.reset();
  // Unread bytes would make the close a reset; what was sent stays sent.
  ::shutdown(c.fd, SHUT_WR);
  ::close(c.fd);
  if (c.stream) {
    streams_.erase(c.id);
    if (--streamsFrom_[c.addr] == 0) streamsFrom_.erase(c.addr);
  } else {
    --requests_;
    if (--requestsFrom_[c.addr] == 0) requestsFrom_.erase(c.addr);
  }
  // What stuck readers, large answers and TLS sessions held goes back to
  // the system, not only to the allocator (once a second at most, after
  // they closed).
  if ((c.stream || c.large || tls_) && trim_ == 0)
    trim_ = loop_.after(std::chrono::seconds(1), [this] {
      trim_ = 0;
#ifdef __GLIBC__
      ::malloc_trim(0);
#endif
    });
  conns_.erase(c.id);  // `c` is gone
  pauseAccepting(false);  // a slot is free: accept again at once
}

void HttpServer::keepAlive() {
  keepAlive_ = loop_.after(kKeepAlive, [this] {
    keepAlive_ = 0;
    if (streams_.empty()) return;
    broadcast(": keep-alive\n\n");
    keepAlive();
  });
}

void HttpServer::broadcast(std::string_view text) {
  if (streams_.empty() || text.empty()) return;
  const auto message = std::make_shared<const std::string>(text);
  const std::vector<std::uint64_t> ids(streams_.begin(), streams_.end());
  for (const std::uint64_t id : ids) {
    Conn* c = find(id);
    if (!c) continue;
    // Past the limit with this, while something still waits: it has not
    // taken what was there, and its memory and its slot go now. (A reader
    // that has taken everything gets one message of any size.)
    const std::size_t behind = c->behind();
    if (behind > 0 && behind + message->size() > kMaxStreamBacklog) {
      close(*c);
      continue;
    }
    if (c->parts) {  // its first events are still being made
      c->backlog.push_back(message);
      c->backlogBytes += message->size();
      continue;
    }
    const bool was = c->queue.empty();
    c->message(message);
    if (was && !flush(*c)) continue;
    interest(*c);
  }
}

}  // namespace ostrak::bridge
