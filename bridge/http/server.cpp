#include "http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ostrak::bridge {

struct HttpServer::Deferred {
  HttpServer* server;
  MHD_Connection* connection;
  bool suspended = false;
  std::optional<HttpReply> reply;
};

// What one request has brought so far.
struct HttpServer::Pending {
  bool seen = false;
  bool urlTooLong = false;
  bool bodyTooLarge = false;
  std::string body;
  std::shared_ptr<HttpServer::Deferred> deferred;  // a reply that comes later
};

HttpReply textReply(int status, std::string text) {
  HttpReply r;
  r.status = status;
  r.body = std::move(text) + "\n";
  return r;
}

struct HttpServer::Stream {
  HttpServer* server;
  MHD_Connection* connection;
  std::string pending;    // for the reader, from `taken` on
  std::size_t taken = 0;
  std::size_t limit = 0;  // what may wait for the reader
  bool suspended = false;
  bool closed = false;    // fell behind: ends at the next chance
  std::size_t waiting() const { return pending.size() - taken; }
};

struct HttpCallbacks {
  // Every request starts here, with its whole URI (query included).
  static void* uriLog(void*, const char* uri, MHD_Connection*) {
    auto p = std::make_unique<HttpServer::Pending>();
    p->urlTooLong = std::strlen(uri) > HttpServer::kMaxUrl;
    return p.release();
  }

  static MHD_Result access(void* self, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* upload, std::size_t* uploadSize, void** state) {
    auto* server = static_cast<HttpServer*>(self);
    auto* p = static_cast<HttpServer::Pending*>(*state);
    if (!p) return MHD_NO;
    const auto answer = [&](HttpReply r) { return server->reply(c, std::move(r)) ? MHD_YES : MHD_NO; };
    if (!p->seen) {  // the first call: the headers are in, the body is not
      p->seen = true;
      if (p->urlTooLong) return answer(textReply(414, "the URL is longer than 2048 bytes"));
      const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      const char* chunked = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
      if (length && (std::strlen(length) > 9 || std::strtoull(length, nullptr, 10) > HttpServer::kMaxBody))
        return answer(textReply(413, "the body is longer than 4096 bytes"));
      if ((length && std::strcmp(length, "0") != 0) || chunked) return MHD_YES;  // the body comes next
    }
    if (*uploadSize > 0) {  // a part of the body
      if (p->body.size() + *uploadSize > HttpServer::kMaxBody) p->bodyTooLarge = true;
      else p->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (p->deferred) {  // resumed: its reply has come
      if (!p->deferred->reply) return MHD_YES;
      return answer(std::move(*p->deferred->reply));
    }
    if (p->bodyTooLarge) return answer(textReply(413, "the body is longer than 4096 bytes"));
    HttpReply r;
    try {
      HttpRequest request{method, url, p->body};
      request.header = [c](const char* name) { return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name); };
      request.login = [c] {
        std::optional<std::pair<std::string, std::string>> login;
        char* password = nullptr;
        if (char* user = MHD_basic_auth_get_username_password(c, &password)) {
          login.emplace(user, password ? password : "");
          MHD_free(user);
        }
        if (password) MHD_free(password);
        return login;
      };
      r = server->handler_(request);
    } catch (...) {  // nothing unwinds through libmicrohttpd's C frames
      r = textReply(500, "internal error");
    }
    if (r.later) return server->defer(c, *p, r) ? MHD_YES : MHD_NO;
    return answer(r);
  }

  // An event stream's bytes for libmicrohttpd; with none, the connection
  // is suspended until broadcast() resumes it.
  static ssize_t readStream(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* s = static_cast<HttpServer::Stream*>(cls);
    if (s->closed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (s->waiting() == 0) {
      s->pending.clear();
      s->taken = 0;
      s->suspended = true;
      MHD_suspend_connection(s->connection);
      return 0;
    }
    const std::size_t n = std::min(max, s->waiting());
    std::memcpy(buf, s->pending.data() + s->taken, n);
    s->taken += n;
    if (s->taken > 65536 && s->taken * 2 > s->pending.size()) {
      s->pending.erase(0, s->taken);
      s->taken = 0;
    }
    return static_cast<ssize_t>(n);
  }

  // A body made in parts, a part when libmicrohttpd has room for it.
  struct Parts {
    std::function<std::string()> next;
    std::string part;
    std::size_t at = 0;
  };
  static ssize_t readParts(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* p = static_cast<Parts*>(cls);
    try {
      while (p->at == p->part.size()) {
        p->part = p->next();
        p->at = 0;
        if (p->part.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
      }
    } catch (...) {
      return MHD_CONTENT_READER_END_WITH_ERROR;  // never into the C library
    }
    const std::size_t n = std::min(max, p->part.size() - p->at);
    std::memcpy(buf, p->part.data() + p->at, n);
    p->at += n;
    return static_cast<ssize_t>(n);
  }
  static void freeParts(void* cls) { delete static_cast<Parts*>(cls); }

  static void freeStream(void* cls) {
    auto* s = static_cast<HttpServer::Stream*>(cls);
    s->server->streams_.erase(s);
    delete s;
  }

  static void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<HttpServer::Pending*>(*state);
    *state = nullptr;
  }
};

HttpServer::HttpServer(EventLoop& loop, Handler handler) : loop_(loop), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  loop_.cancel(timer_);
  loop_.cancel(keepAlive_);
  for (const auto& d : waiting_) {  // libmicrohttpd stops no suspended connection
    d->reply = textReply(503, "the bridge is stopping");
    d->suspended = false;
    MHD_resume_connection(d->connection);
  }
  waiting_.clear();
  for (Stream* s : streams_) {
    s->closed = true;
    if (s->suspended) MHD_resume_connection(s->connection);
    s->suspended = false;
  }
  if (epollFd_ >= 0) loop_.unwatch(epollFd_);
  if (daemon_) MHD_stop_daemon(daemon_);
}

void HttpServer::start(const std::string& host, std::uint16_t port, const std::string& certPem,
                       const std::string& keyPem) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &at.sin_addr) != 1)
    throw std::runtime_error("HTTP: '" + host + "' is not a dotted IPv4 address");
  tls_ = !certPem.empty();
  if (tls_ && !MHD_is_feature_supported(MHD_FEATURE_TLS))
    throw std::runtime_error("HTTP: this libmicrohttpd has no TLS");
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (tls_ ? MHD_USE_TLS : 0), port, nullptr, nullptr,
      &HttpCallbacks::access, this,
      MHD_OPTION_SOCK_ADDR, &at,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(kMaxPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleSeconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(32 * 1024),
      MHD_OPTION_URI_LOG_CALLBACK, &HttpCallbacks::uriLog, this,
      MHD_OPTION_NOTIFY_COMPLETED, &HttpCallbacks::completed, this,
      // Last: without TLS the list ends here.
      tls_ ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, certPem.c_str(),
      MHD_OPTION_HTTPS_MEM_KEY, keyPem.c_str(),
      MHD_OPTION_END);
  if (!daemon_)
    throw std::runtime_error("HTTP: cannot listen on " + host + ":" + std::to_string(port) +
                             (tls_ ? " (or the certificate and the key do not go together)" : ""));
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  if (!info) throw std::runtime_error("HTTP: no epoll descriptor");
  epollFd_ = info->epoll_fd;
  port_ = bound ? bound->port : port;
  loop_.watch(epollFd_, POLLIN, [this](short) { run(); });
  rearm();
}

void HttpServer::run() {
  MHD_run(daemon_);
  rearm();
}

void HttpServer::resume(MHD_Connection* c) {
  MHD_resume_connection(c);
  // libmicrohttpd takes it up at its next run, which its own wake-up does
  // not bring about in this mode: one right away.
  loop_.cancel(timer_);
  timer_ = loop_.after(std::chrono::milliseconds(0), [this] {
    timer_ = 0;
    run();
  });
}

void HttpServer::rearm() {
  // libmicrohttpd's own deadlines (idle connections) as a loop timer.
  loop_.cancel(timer_);
  timer_ = 0;
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (MHD_get_timeout(daemon_, &ms) == MHD_YES)
    timer_ = loop_.after(std::chrono::milliseconds(ms), [this] {
      timer_ = 0;
      run();
    });
}

namespace {

void addHeaders(MHD_Response* response, const HttpReply& r) {
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  for (const auto& [k, v] : r.headers) MHD_add_response_header(response, k.c_str(), v.c_str());
}

}  // namespace

bool HttpServer::reply(MHD_Connection* c, HttpReply r) {
  if (r.eventStream) return openStream(c, r);
  MHD_Response* response = nullptr;
  if (r.parts) {
    auto* parts = new HttpCallbacks::Parts{std::move(r.parts), {}, 0};
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &HttpCallbacks::readParts, parts,
                                                 &HttpCallbacks::freeParts);
    if (!response) delete parts;
  } else {
    // The body handed over, not copied.
    auto* body = new std::string(std::move(r.body));
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* b) { delete static_cast<std::string*>(b); }, body);
    if (!response) delete body;
  }
  if (!response) return false;
  addHeaders(response, r);
  const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  if (ok == MHD_YES) ++answered_[r.status];
  return ok == MHD_YES;
}

bool HttpServer::defer(MHD_Connection* c, Pending& p, const HttpReply& r) {
  auto d = std::make_shared<Deferred>(Deferred{this, c, false, std::nullopt});
  p.deferred = d;
  const std::weak_ptr<Deferred> weak = d;
  try {
    r.later([weak](HttpReply reply) {
      const auto w = weak.lock();  // gone with its connection
      if (!w || w->reply) return;
      w->reply = std::move(reply);
      if (w->suspended) {
        w->suspended = false;
        w->server->waiting_.erase(w);
        w->server->resume(w->connection);
      }
    });
  } catch (...) {
    d->reply = textReply(500, "internal error");
  }
  if (d->reply) return reply(c, std::move(*d->reply));  // it came at once
  d->suspended = true;
  waiting_.insert(d);
  MHD_suspend_connection(c);
  return true;
}

bool HttpServer::openStream(MHD_Connection* c, const HttpReply& r) {
  auto* s = new Stream{this, c, r.body, 0, kMaxStreamBacklog + r.body.size()};
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &HttpCallbacks::readStream, s, &HttpCallbacks::freeStream);
  if (!response) {
    delete s;
    return false;
  }
  streams_.insert(s);  // until libmicrohttpd frees the response
  addHeaders(response, r);
  // A bounded send buffer: what a reader that stops reading can hold is
  // this and kMaxStreamBacklog, not the megabytes the system would give.
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    const int size = kStreamSendBuffer;
    ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, kStreamIdleSeconds);
  const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  if (ok != MHD_YES) return false;
  ++answered_[r.status];
  if (keepAlive_ == 0) keepAlive();
  return true;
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
  for (Stream* s : streams_) {
    if (s->closed) continue;
    if (s->waiting() + text.size() > s->limit) {
      s->closed = true;  // its memory goes now, its connection at the next chance
      std::string().swap(s->pending);
      s->taken = 0;
    } else {
      s->pending.append(text);
    }
    if (s->suspended) {
      s->suspended = false;
      resume(s->connection);
    }
  }
}

}  // namespace ostrak::bridge
