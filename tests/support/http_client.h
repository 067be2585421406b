// A plain HTTP/1.1 client for the tests of the bridge (POSIX): one request on
// a connection of its own to 127.0.0.1, read until the server closes it or
// 5 s pass; and a long GET for event streams.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "loopback.h"
#include "net.h"

namespace ostrak::test {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A chunked body's bytes (a body made as it is sent comes so).
inline std::string decodeChunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto eol = body.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0 || eol + 2 + size + 2 > body.size()) return out;
    out.append(body, eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

inline HttpAnswer http(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& extraHeaders = "") {
  HttpAnswer a;
  const net::Socket s = net::openStream();
  if (s == net::kNoSocket) return a;
  if (net::connect(s, loopback(port)) != 0 && (net::waitConnected(s, 5000) <= 0 || net::pendingError(s) != 0)) {
    net::close(s);
    return a;
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n" + extraHeaders +
                              (body.empty() && method == "GET" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                              "\r\n" + body;
  std::size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sent < request.size() && std::chrono::steady_clock::now() < end) {
    net::pollOne(s, POLLOUT, 100);
    const auto n = net::send(s, std::span(reinterpret_cast<const std::uint8_t*>(request.data()) + sent, request.size() - sent));
    if (n > 0) sent += static_cast<std::size_t>(n);
    else if (n < 0 && net::lastError() != net::kWouldBlock && net::lastError() != net::kInterrupted) break;
  }
  std::string raw;
  std::uint8_t buf[16384];
  while (std::chrono::steady_clock::now() < end) {
    if (net::pollOne(s, POLLIN, 100) == 0) continue;
    const auto n = net::recv(s, buf);
    if (n > 0) raw.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    else if (n == 0 || (net::lastError() != net::kWouldBlock && net::lastError() != net::kInterrupted)) break;
  }
  net::close(s);
  const auto head = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  for (std::size_t at = raw.find("\r\n") + 2; at < head;) {
    const auto eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = eol + 2;
  }
  a.body = raw.substr(head + 4);
  if (a.headers["transfer-encoding"] == "chunked") a.body = decodeChunked(a.body);
  return a;
}

}  // namespace ostrak::test

namespace ostrak::test {

// A long GET (an event stream) on a connection of its own, from a chosen
// loopback address, with a chosen receive buffer (0: the system's); the
// test reads it when it likes, or never (a stuck reader). POSIX only.
class HttpStreamClient {
 public:
  HttpStreamClient(std::uint16_t port, const std::string& target, const char* from = "127.0.0.1", int receiveBuffer = 0,
                   const std::string& extraHeaders = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const sockaddr_in to = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                extraHeaders + "\r\n";
    if (!request.empty()) (void)!::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~HttpStreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpStreamClient(const HttpStreamClient&) = delete;
  HttpStreamClient& operator=(const HttpStreamClient&) = delete;

  // Reads what has come until `done(text)` holds, the stream ends or
  // `limit` passes; whether `done` holds.
  template <class F> bool readUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(text)) {
      if (ended || std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      else ended = true;
    }
    return true;
  }
  // The body so far, its chunks joined (the complete ones).
  std::string body() const { return decodeBody(text); }
  static std::string decodeBody(const std::string& raw) {
    const auto head = raw.find("\r\n\r\n");
    return head == std::string::npos ? "" : decodeChunked(raw.substr(head + 4));
  }

  std::string text;    // everything read, headers first
  bool ended = false;  // the server closed or reset the connection

 private:
  int fd_ = -1;
};

}  // namespace ostrak::test
