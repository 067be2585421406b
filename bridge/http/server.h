// A small HTTP server inside the event loop: libmicrohttpd in its external
// epoll mode, with no thread of its own. Its epoll descriptor is watched by
// the loop (never select(), which cannot see descriptors above 1023), and
// the loop's wait is capped by libmicrohttpd's own timeout.
//
// Every request is untrusted: at most 64 connections at once and 16 from one
// address, an idle connection closed after 10 s, a URL over 2 KiB refused
// with 414 and a body over 4 KiB with 413. The handler sees the method, the
// path, the headers it asks for and the body, and never a file-system path.
//
// An event stream (text/event-stream) stays open after its first events:
// broadcast() sends to every open stream, suspended in libmicrohttpd while
// it has nothing to send and resumed from the loop when it has. A reader
// that falls more than 256 KiB behind is closed; a comment every 15 s keeps
// quiet streams open through proxies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // A request header's value, or nullptr.
  std::function<const char*(const char* name)> header = [](const char*) { return nullptr; };
  // The user name and password of an HTTP Basic login, when one came.
  std::function<std::optional<std::pair<std::string, std::string>>()> login = [] {
    return std::optional<std::pair<std::string, std::string>>();
  };
};

struct HttpReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;  // beside the content type
  // An event stream: `body` is its first events, and it stays open for
  // broadcast().
  bool eventStream = false;
  // An answer that comes later (a command on its way to a device): the
  // connection waits, suspended, until `later` hands the reply to `done`.
  std::function<void(std::function<void(HttpReply)> done)> later;
  // A body made as it is sent, for large ones (the metrics of ten thousand
  // devices are 28 MB): each call gives the next part, an empty one ends
  // it; `body` is not used then.
  std::function<std::string()> parts;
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
  static constexpr std::size_t kMaxStreamBacklog = 256 * 1024;  // beyond a stream's first events
  static constexpr int kStreamSendBuffer = 64 * 1024;           // the system's buffer for a stream
  static constexpr std::chrono::seconds kKeepAlive{15};
  // An event stream with no progress (a peer gone without a word) ends
  // after this long; a reader that reads gets a comment every kKeepAlive.
  static constexpr unsigned kStreamIdleSeconds = 45;

  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer(EventLoop& loop, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `host:port` (a dotted IPv4 address; port 0 takes a free
  // one), HTTPS with a certificate and its key (PEM) when given; throws
  // std::runtime_error with the reason.
  void start(const std::string& host, std::uint16_t port, const std::string& certPem = "",
             const std::string& keyPem = "");
  bool tls() const { return tls_; }
  std::uint16_t port() const { return port_; }
  // Answers sent, by status code.
  const std::map<int, std::uint64_t>& answered() const { return answered_; }

  // Sends `text` to every open event stream.
  void broadcast(std::string_view text);
  std::size_t streams() const { return streams_.size(); }

 private:
  friend struct HttpCallbacks;  // libmicrohttpd's callbacks, in the .cpp
  struct Stream;
  struct Deferred;
  struct Pending;
  bool reply(MHD_Connection* c, HttpReply r);
  bool openStream(MHD_Connection* c, const HttpReply& r);
  bool defer(MHD_Connection* c, Pending& p, const HttpReply& r);
  void run();
  void rearm();
  void resume(MHD_Connection* c);
  void keepAlive();

  EventLoop& loop_;
  Handler handler_;
  MHD_Daemon* daemon_ = nullptr;
  int epollFd_ = -1;
  std::uint16_t port_ = 0;
  EventLoop::TimerId timer_ = 0;
  std::map<int, std::uint64_t> answered_;
  std::set<Stream*> streams_;
  std::set<std::shared_ptr<Deferred>> waiting_;  // suspended until their reply comes
  bool tls_ = false;
  EventLoop::TimerId keepAlive_ = 0;
};

}  // namespace ostrak::bridge
