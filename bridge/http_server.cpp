/*
 * Drives libmicrohttpd from the event loop: the daemon's epoll descriptor and a timer both lead to
 * run(), which lets the library do its waiting work and then sets the timer anew. During that work
 * the library calls back: a Pending is made for the request, access() is called until an answer is
 * queued, and completed() frees the Pending. The handler runs inside those calls, so a slow one
 * holds up the whole loop.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace ostrak::bridge {

namespace {

// What one request has brought so far.
struct Pending {
  // Tells the first access() call, made with the headers alone, from the later ones for the same
  // request.
  bool seen = false;
  bool urlTooLong = false;
  bool bodyTooLarge = false;
  std::string body;
};

}  // namespace

HttpReply textReply(int status, std::string text) {
  HttpReply r;
  r.status = status;
  r.body = std::move(text) + "\n";
  return r;
}

struct HttpCallbacks {
  // Every request starts here, with its whole URI (query included).
  static void* uriLog(void*, const char* uri, MHD_Connection*) {
    // The pointer returned here arrives in access() as *state; from release() on, completed() is
    // what frees it.
    auto p = std::make_unique<Pending>();
    // No answer can be queued from this callback, so the result is kept for access().
    p->urlTooLong = std::strlen(uri) > HttpServer::kMaxUrl;
    return p.release();
  }

  static MHD_Result access(void* self, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* upload, std::size_t* uploadSize, void** state) {
    auto* server = static_cast<HttpServer*>(self);
    auto* p = static_cast<Pending*>(*state);
    if (!p) return MHD_NO;
    const auto answer = [&](const HttpReply& r) { return server->reply(c, r) ? MHD_YES : MHD_NO; };
    if (!p->seen) {  // the first call: the headers are in, the body is not
      p->seen = true;
      if (p->urlTooLong) return answer(textReply(414, "the URL is longer than 2048 bytes"));
      const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      const char* chunked = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
      // Refused before any body is read: 4096 passes, 4097 does not, and ten or more characters
      // are too many whatever their value. A chunked body has no length to check here and is
      // measured as it arrives.
      if (length && (std::strlen(length) > 9 || std::strtoull(length, nullptr, 10) > HttpServer::kMaxBody))
        return answer(textReply(413, "the body is longer than 4096 bytes"));
      // Returning without an answer makes the library call again with the body. A request without
      // one falls through and is answered in this same call.
      if ((length && std::strcmp(length, "0") != 0) || chunked) return MHD_YES;  // the body comes next
    }
    if (*uploadSize > 0) {  // a part of the body
      // With 4000 bytes held, a part of 200 would make 4200, so it is dropped and the flag set.
      // Zeroing the size tells the library the part was consumed either way; the 413 waits for the
      // body's end.
      if (p->body.size() + *uploadSize > HttpServer::kMaxBody) p->bodyTooLarge = true;
      else p->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (p->bodyTooLarge) return answer(textReply(413, "the body is longer than 4096 bytes"));
    HttpReply r;
    try {
      // The request holds views into the library's strings and the Pending, so a handler must copy
      // whatever it keeps after returning.
      r = server->handler_(HttpRequest{method, url, p->body});
    } catch (...) {  // nothing unwinds through libmicrohttpd's C frames
      r = textReply(500, "internal error");
    }
    return answer(r);
  }

  static void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
  }
};

HttpServer::HttpServer(EventLoop& loop, Handler handler) : loop_(loop), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  // The timer and the watch call into the daemon, and stopping it closes the epoll descriptor, so
  // the loop lets go of both first.
  loop_.cancel(timer_);
  if (epollFd_ >= 0) loop_.unwatch(epollFd_);
  if (daemon_) MHD_stop_daemon(daemon_);
}

void HttpServer::start(const std::string& host, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &at.sin_addr) != 1)
    throw std::runtime_error("HTTP: '" + host + "' is not a dotted IPv4 address");
  // No thread flag is given, so nothing moves until MHD_run(). The options are C varargs: each
  // value must have exactly the type the library reads, hence the casts.
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL, port, nullptr, nullptr, &HttpCallbacks::access, this,
      MHD_OPTION_SOCK_ADDR, &at,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(kMaxPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleSeconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(32 * 1024),
      MHD_OPTION_URI_LOG_CALLBACK, &HttpCallbacks::uriLog, this,
      MHD_OPTION_NOTIFY_COMPLETED, &HttpCallbacks::completed, this,
      MHD_OPTION_END);
  if (!daemon_) throw std::runtime_error("HTTP: cannot listen on " + host + ":" + std::to_string(port));
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  if (!info) throw std::runtime_error("HTTP: no epoll descriptor");
  epollFd_ = info->epoll_fd;
  // For port 0 this is the port the system chose.
  port_ = bound ? bound->port : port;
  loop_.watch(epollFd_, POLLIN, [this](short) { run(); });
  rearm();
}

void HttpServer::run() {
  MHD_run(daemon_);
  rearm();
}

void HttpServer::rearm() {
  // libmicrohttpd's own deadlines (idle connections) as a loop timer.
  loop_.cancel(timer_);
  // The library's next deadline changes with its connections, so it is asked again after every
  // run. Without one, no timer is set and only the descriptor wakes the server.
  timer_ = 0;
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (MHD_get_timeout(daemon_, &ms) == MHD_YES)
    timer_ = loop_.after(std::chrono::milliseconds(ms), [this] {
      // This timer has fired, so its id is dropped before run() reaches the cancel in rearm().
      timer_ = 0;
      run();
    });
}

bool HttpServer::reply(MHD_Connection* c, const HttpReply& r) {
  // The body is copied because the reply may be gone before the library has sent it.
  MHD_Response* response =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return false;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  for (const auto& [k, v] : r.headers) MHD_add_response_header(response, k.c_str(), v.c_str());
  const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), response);
  // Gives up only our reference; a queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  // Counts answers when queued, not when fully sent.
  if (ok == MHD_YES) ++answered_[r.status];
  return ok == MHD_YES;
}

}  // namespace ostrak::bridge
