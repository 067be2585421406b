// A small HTTP/1.1 server inside the event loop, with no thread of its own:
// our own non-blocking connections (as the devices' are), requests parsed
// by http-parser, HTTPS by OpenSSL. Every request is untrusted, and no
// client can take what others need:
//
//  - Slots by kind: at most kMaxRequests connections that are not event
//    streams (kMaxRequestsPerAddress from one address), and kMaxStreams
//    event streams (kMaxStreamsPerAddress from one address) beside them. A
//    connection that becomes a stream gives its request slot back. Past a
//    limit the server stops accepting, and starts again the moment a slot
//    is free.
//  - Deadlines, not idle timers: a request arrives whole (request line,
//    headers, body) within kRequestDeadline of its first byte, else 408 and
//    the connection closes; a connection with no request under way closes
//    after kIdle; an answer that is not a stream is sent whole within
//    kSendDeadline.
//  - Strict requests: a URL over 2 KiB is 414, a head over 8 KiB 431, a
//    body over 4 KiB (sized or chunked) 413; two Content-Lengths, a
//    Content-Length beside Transfer-Encoding or not a number, HTTP/1.1
//    without one Host or with two, a path with a NUL or a control byte
//    (after decoding) are 400. Every answer is one whole HTTP message, and
//    every one is counted.
//
// An event stream (text/event-stream) stays open: its first events are
// made in parts as the reader takes them, then broadcast() sends to every
// open stream, each message shared between the streams, never copied. A
// reader that more would put past kMaxStreamBacklog behind is closed at
// once; a comment every kKeepAlive keeps quiet streams open through proxies.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "event_loop.h"
#include "http/tls.h"

namespace ostrak::bridge {

struct HttpRequest {
  std::string_view method;  // "GET", "POST", ...
  std::string_view path;    // decoded, without the query
  std::string_view body;
  std::string_view peer;    // the client's address, dotted
  // A request header's value, or nullptr.
  std::function<const char*(const char* name)> header = [](const char*) { return nullptr; };
  // The user name and password of an HTTP Basic login, when one came.
  std::function<std::optional<std::pair<std::string, std::string>>()> login = [] {
    return std::optional<std::pair<std::string, std::string>>();
  };
};

struct HttpReply {
  int status = 200;
  // The route that answered, for ostrak_http_requests_total (the server's
  // own refusals and what no route takes: "none").
  std::string route;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;  // beside the content type
  // An event stream: `body`, then what `parts` makes, are its first
  // events, and it stays open for broadcast().
  bool eventStream = false;
  // An answer that comes later (a command on its way to a device): the
  // connection waits until `later` hands the reply to `done`.
  std::function<void(std::function<void(HttpReply)> done)> later;
  // A body made as it is sent, for large ones (the metrics of ten thousand
  // devices are 28 MB): each call gives the next part, an empty one ends
  // it; `body` is not used then (but for an event stream, see above).
  std::function<std::string()> parts;
};

// A plain-text answer: `text` and a line break.
HttpReply textReply(int status, std::string text);

class HttpServer {
 public:
  static constexpr std::size_t kMaxRequests = 1024;
  static constexpr std::size_t kMaxRequestsPerAddress = 64;
  static constexpr std::size_t kMaxStreams = 256;
  static constexpr std::size_t kMaxStreamsPerAddress = 32;
  static constexpr std::chrono::seconds kRequestDeadline{10};
  static constexpr std::chrono::seconds kIdle{10};
  static constexpr std::chrono::seconds kSendDeadline{30};
  static constexpr std::size_t kMaxUrl = 2048;
  static constexpr std::size_t kMaxHead = 8192;
  static constexpr std::size_t kMaxBody = 4096;
  static constexpr std::size_t kMaxStreamBacklog = 256 * 1024;
  static constexpr int kStreamSendBuffer = 64 * 1024;  // the system's buffer for a stream
  // The system's buffer for a request connection: an answer goes out as
  // its reader takes it, never all into the kernel for one that does not
  // read (a 1.4 MB /metrics took 3.8 MiB of kernel memory each).
  static constexpr int kRequestSendBuffer = 64 * 1024;
  static constexpr std::chrono::seconds kKeepAlive{15};

  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer(EventLoop& loop, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `host:port` (a dotted IPv4 address; port 0 takes a free
  // one), HTTPS with a certificate (chain) and its key (PEM) when given;
  // throws std::runtime_error with the reason. `inherited`: a listening
  // socket this process had before it started its program again; taken
  // over when it listens on that address (its waiting clients are
  // answered), else closed.
  void start(const std::string& host, std::uint16_t port, const std::string& certPem = "",
             const std::string& keyPem = "", int inherited = -1);
  bool tls() const { return tls_ != nullptr; }
  std::uint16_t port() const { return port_; }
  int listener() const { return listen_; }
  // Answers sent, by status code (every one, the server's own included).
  // Answers sent, by route and status.
  using Answered = std::map<std::pair<std::string, int>, std::uint64_t>;
  const Answered& answered() const { return answered_; }
  // Open connections: requests (not streams), and event streams.
  std::size_t requests() const { return requests_; }
  std::uint64_t evicted() const { return evicted_; }
  std::size_t streams() const { return streams_.size(); }

  // Sends `text` to every open event stream.
  void broadcast(std::string_view text);

  // Problems worth a line (a full process, a failed TLS set-up), summarised
  // by the caller.
  std::function<void(const std::string& kind, const std::string& line)> log;

 private:
  struct Conn;
  void accept();
  void pauseAccepting(bool paused);
  bool makeRoom();
  void onEvent(std::uint64_t id, short revents);
  bool readSome(Conn& c);
  bool feed(Conn& c, const char* data, std::size_t n);
  bool dispatch(Conn& c);
  bool send(Conn& c, HttpReply r);
  bool refuse(Conn& c, int status, const std::string& why);
  bool flush(Conn& c);
  bool finish(Conn& c);
  void close(Conn& c);
  void interest(Conn& c);
  void deadline(Conn& c, std::chrono::steady_clock::duration d, int status);
  void startRequest(Conn& c);
  void keepAlive();
  Conn* find(std::uint64_t id);

  EventLoop& loop_;
  Handler handler_;
  int listen_ = -1;
  bool paused_ = false;
  EventLoop::TimerId retryAccept_ = 0;
  std::uint16_t port_ = 0;
  std::unique_ptr<TlsContext> tls_;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::uint32_t, std::size_t> requestsFrom_, streamsFrom_;  // by address
  std::size_t requests_ = 0;
  std::uint64_t evicted_ = 0;  // connections closed to make room
  std::set<std::uint64_t> streams_;
  Answered answered_;
  EventLoop::TimerId keepAlive_ = 0;
  EventLoop::TimerId trim_ = 0;
};

}  // namespace ostrak::bridge
