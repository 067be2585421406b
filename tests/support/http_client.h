// A plain HTTP/1.1 client for the tests: one request on a connection of its
// own to 127.0.0.1, read until the server closes it or 5 s pass.
#pragma once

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
  return a;
}

}  // namespace ostrak::test
