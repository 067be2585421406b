// One HTTP/1.x request as its bytes come, with the server's limits applied
// while they come: the only part of the bridge that knows the parser
// (http-parser, unmaintained upstream since 2020; behind this one seam so
// that it can be replaced). One reader a connection, reset for each request.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrak::bridge {

struct RequestLimits {
  std::size_t url, head, body;
};

class RequestReader {
 public:
  enum class Step {
    More,      // everything given was taken; the request is not whole yet
    Whole,     // a whole request: `used` says where it ended (the rest is the next one's)
    Refused,   // status() and why() say what to answer; the connection closes after it
  };

  explicit RequestReader(RequestLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Ready for the next request.
  void reset();
  // Reads `n` bytes of the request; `used` is how many it took.
  Step read(const char* data, std::size_t n, std::size_t& used);

  // A byte of the request has come.
  bool started() const { return started_; }
  // The head is in and asked for "100 Continue" before its body: true once.
  bool continueNow();

  // Of a whole request: what the parser leaves to the server (one Host
  // for HTTP/1.1, a path); the status and why when it is refused.
  std::optional<std::pair<int, std::string>> check();
  std::string_view method() const;
  const std::string& path() const { return path_; }  // %-decoded, without the query
  const std::string& body() const { return body_; }
  bool v11() const;
  bool keepAlive() const;
  bool head() const;  // a HEAD request: its answer has no body
  const char* header(std::string_view name) const;
  // The user name and password of an HTTP Basic login, when one came.
  std::optional<std::pair<std::string, std::string>> login() const;

  // After Refused: the status, and the line of text that says why.
  int status() const { return status_; }
  const std::string& why() const { return why_; }

 private:
  struct Parser;
  friend struct Parser;
  Step refuse(int status, std::string why);

  RequestLimits limits_;
  std::unique_ptr<Parser> parser_;
  bool started_ = false, complete_ = false;
  std::string url_, path_, field_, value_;
  bool inValue_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::size_t headBytes_ = 0;
  int refusal_ = 0;   // a status the request earned while it came (413, 414, 417, 431, 400)
  std::string reason_;  // a 400's reason the parser cannot name
  bool continueWanted_ = false, continueSent_ = false;
  const char* chunkStart_ = nullptr;  // the bytes the parser reads now (to look back in)
  bool lineEndBefore_ = false;        // those before them ended with a line end and blanks
  int status_ = 0;
  std::string why_;
};

// The path of a request target, %-decoded, without the query; nothing when
// it is not a path or holds a NUL or a control byte once decoded.
std::optional<std::string> decodePath(std::string_view target);

}  // namespace ostrak::bridge
