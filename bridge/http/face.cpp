/*
 * Joins the HTTP server, the event feed and the login guard to the plant, and keeps the access
 * rules each request is judged by. start() reads passwords and certificate first, then listens,
 * then notes the port and scheme in use. reload() swaps the access rules alone and leaves the
 * listening socket as it is. A request picks up the rules current when it arrives.
 */
#include "http/face.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "config/secrets.h"
#include "http/routes.h"
#include "text.h"

namespace ostrak::bridge {

HttpFace::HttpFace(EventLoop& loop, Plant& plant, LogLimiter& log)
    : plant_(plant),
      log_(log),
      server_(loop,
              [this](const HttpRequest& r) {
                // The context is built anew for each request, so rules changed by reload() hold
                // from the next one. feed_ and recent_ are constructed after server_, so this
                // handler must not run before the constructor is done.
                HttpContext c{plant_, access_, guard_, server_.answered(), [this] { return feed_.snapshot(); },
                              [this](const std::string& kind, const std::string& line) { log_.limited(kind, line); }};
                c.recent = [this] { return recent_.get(); };
                c.gzip = &gzip_;
                return answerHttp(c, r);
              }),
      feed_(loop, plant, server_),
      recent_(plant) {
  server_.log = [this](const std::string& kind, const std::string& line) { log_.limited(kind, line); };
  plant_.report(*this);
}

void HttpFace::metrics(std::vector<MetricFamily>& out) const {
  // The empty label text makes a sample without braces.
  out.push_back({"ostrak_http_connections_evicted_total", "counter",
                 "Idle or slow HTTP connections closed to make room for a new one while every request slot was in use.",
                 {{"", std::to_string(server_.evicted())}}});
  out.push_back({"ostrak_http_login_failures_total", "counter", "HTTP logins refused (a wrong user or password).",
                 {{"", std::to_string(guard_.failures())}}});
}

HttpAccess HttpFace::accessOf(const HttpConfig& h, const std::function<void(const std::string&)>& log) {
  HttpAccess a;
  a.commands = h.commands;
  a.readLogin = h.readLogin;
  a.hosts = h.hosts;
  a.listen = h.host;
  for (const auto& u : h.users) {
    HttpUser user{u.name, readSecret(u.key, u.passwordFile, log), u.operatorRole};
    if (user.password.empty())  // a login anybody passes is none
      throw std::runtime_error(u.key + " " + u.passwordFile + " holds no password");
    a.users.push_back(std::move(user));
  }
  return a;
}

void HttpFace::start(const HttpConfig& h, const std::function<void(const std::string&)>& log) {
  if (!h.enabled) {
    // With HTTP off nobody takes the inherited socket over, so it is closed here; the exchange to
    // -1 keeps it from being closed twice.
    if (inherited_ >= 0) ::close(std::exchange(inherited_, -1));
    return;
  }
  // Throws when a password is empty, before anything listens.
  access_ = accessOf(h, log);
  access_.site = site_;
  std::string cert, key;
  // certFile stands for the pair: keyFile must be set whenever it is.
  if (h.certFile) {
    cert = readNamedFile(*h.certFile);
    key = readNamedFile(*h.keyFile);
  }
  server_.start(h.host, h.port, cert, key, std::exchange(inherited_, -1));
  // Taken from the server once it listens, not from the configuration, because originAllowed()
  // compares a page's Origin with them.
  access_.port = server_.port();
  access_.tls = server_.tls();
  log(std::string("HTTP on ") + (server_.tls() ? "https" : "http") + "://" + h.host + ":" + std::to_string(server_.port()) +
      "/" + (h.commands ? ", commands on" : "") + (h.readLogin ? ", reading with a login" : ""));
}

void HttpFace::reload(const HttpConfig& h, const std::function<void(const std::string&)>& log) {
  // Switching HTTP off takes effect at the next start; until then the old rules stay in force.
  if (!h.enabled) return;
  try {
    // Built aside: if a password cannot be had, the throw leaves access_ untouched.
    HttpAccess next = accessOf(h, log);
    // The socket stays, so the port and scheme do too; accessOf() does not fill them in.
    next.port = access_.port;
    next.tls = access_.tls;
    next.site = site_;
    if (next.commands != access_.commands) log(std::string("commands over HTTP ") + (next.commands ? "on" : "off"));
    if (next.readLogin != access_.readLogin) log(std::string("reading over HTTP ") + (next.readLogin ? "needs a login" : "open"));
    access_ = std::move(next);
  } catch (const std::runtime_error& e) {
    log(std::string(e.what()) + "; keeping who may command devices as it was");
  }
}

std::string HttpFace::describe(const Config& c) {
  const HttpConfig& h = c.http;
  if (!h.enabled) return "HTTP off\n";
  std::string routes;
  // Routes without a check text are left out of the list.
  for (const HttpRoute& r : httpRoutes())
    if (!r.check.empty()) routes += (routes.empty() ? "" : ", ") + std::string(r.check);
  std::string names = "IP literals, localhost";
  for (const auto& n : h.hosts) names += ", " + n;
  std::string operators, everyone;
  // An operator "ops" and a viewer "desk" give operators "ops" and everyone "ops, desk (viewer)":
  // operators may read too.
  for (const auto& u : h.users) {
    const std::string who = escapeBytes(u.name, 64) + (u.operatorRole ? "" : " (viewer)");
    everyone += (everyone.empty() ? "" : ", ") + who;
    if (u.operatorRole) operators += (operators.empty() ? "" : ", ") + who;
  }
  return std::string("HTTP on ") + (h.certFile ? "https" : "http") + "://" + h.host + ":" + std::to_string(h.port) + "/ (" +
         routes + "), commands " + (h.commands ? "on for " + operators : "off") + ", reading " +
         (h.readLogin ? "for " + everyone : "open") + "\nHTTP serves the host names " + names + "\n";
}

}  // namespace ostrak::bridge
