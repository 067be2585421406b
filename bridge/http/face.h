// The bridge's HTTP face: the server on the loop, the routes, the event
// feed, and who may command devices. Built over the plant; knows nothing
// of the broker (what the broker face reports reaches /metrics and /readyz
// through the plant's statuses).
#pragma once

#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "event_loop.h"
#include "http/access.h"
#include "http/events.h"
#include "http/gzip.h"
#include "http/server.h"
#include "core/log_limiter.h"
#include "core/plant.h"

namespace ostrak::bridge {

class HttpFace final : public FaceStatus {
 public:
  HttpFace(EventLoop& loop, Plant& plant, LogLimiter& log);

  // Reads the password and the certificate, and listens; throws
  // std::runtime_error with the reason. Logs where it listens.
  void start(const HttpConfig& config, const std::function<void(const std::string&)>& log);
  // The plant's name on the page (its title and heading): the base topic.
  void name(std::string site) { site_ = std::move(site); }
  // Who may command devices changes at once (commands, username, the
  // password read again); where it listens waits for the next start.
  void reload(const HttpConfig& config, const std::function<void(const std::string&)>& log);
  std::uint16_t port() const { return server_.port(); }
  // A listening socket kept from before this process started its program
  // again, taken over by start() when it is on the configured address.
  void inherit(int listener) { inherited_ = listener; }
  int listener() const { return server_.listener(); }

  // FaceStatus: refused logins.
  void metrics(std::vector<MetricFamily>& out) const override;

  // What --check prints of HTTP.
  static std::string describe(const Config& c);

 private:
  static HttpAccess accessOf(const HttpConfig& config, const std::function<void(const std::string&)>& log);

  Plant& plant_;
  LogLimiter& log_;
  HttpAccess access_;
  std::string site_;
  LoginGuard guard_;
  HttpServer server_;
  EventFeed feed_;
  Gzip gzip_;
  SharedSnapshot recent_;  // the scrapes': shared whatever changed within the second
  int inherited_ = -1;
};

}  // namespace ostrak::bridge
