// A small HTTP server inside the event loop: libmicrohttpd in its external
// epoll mode, with no thread of its own. Its epoll descriptor is watched by
// the loop (never select(), which cannot see descriptors above 1023), and
// the loop's wait is capped by libmicrohttpd's own timeout.
//
// Every request is untrusted: at most 64 connections at once and 16 from one
// address, an idle connection closed after 10 s, a URL over 2 KiB refused
// with 414 and a body over 4 KiB with 413. The handler sees the method, the
// path and the body, and never a file-system path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "event_loop.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace ostrak::bridge {

struct HttpRequest {
  std::string_view method;  // "GET", "POST", ...
  std::string_view path;    // without the query
  std::string_view body;
};

struct HttpReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;  // beside the content type
};

// A plain-text answer: `text` and a line break.
HttpReply textReply(int status, std::string text);

class HttpServer {
 public:
  static constexpr unsigned kMaxConnections = 64;
  static constexpr unsigned kMaxPerAddress = 16;
  static constexpr unsigned kIdleSeconds = 10;
  static constexpr std::size_t kMaxUrl = 2048;
  static constexpr std::size_t kMaxBody = 4096;

  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer(EventLoop& loop, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `host:port` (a dotted IPv4 address; port 0 takes a free
  // one); throws std::runtime_error with the reason.
  void start(const std::string& host, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // Answers sent, by status code.
  const std::map<int, std::uint64_t>& answered() const { return answered_; }

 private:
  friend struct HttpCallbacks;  // libmicrohttpd's callbacks, in the .cpp
  bool reply(MHD_Connection* c, const HttpReply& r);
  void run();
  void rearm();

  EventLoop& loop_;
  Handler handler_;
  MHD_Daemon* daemon_ = nullptr;
  int epollFd_ = -1;
  std::uint16_t port_ = 0;
  EventLoop::TimerId timer_ = 0;
  std::map<int, std::uint64_t> answered_;
};

}  // namespace ostrak::bridge
