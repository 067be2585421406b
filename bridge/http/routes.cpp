#include "http/routes.h"

#include "http/gzip.h"


#include <algorithm>
#include <memory>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/command_words.h"
#include "http/device_json.h"
#include "http/metrics.h"
#include "http/status_page.h"
#include "text.h"

namespace ostrak::bridge {

using nlohmann::ordered_json;

namespace {

HttpReply json(int status, const ordered_json& body) {
  HttpReply r;
  r.status = status;
  r.contentType = "application/json";
  r.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  return r;
}

HttpReply noSuchDevice(std::string_view id) {
  return json(404, {{"error", "no device with the id '" + escapeBytes(id, kMaxQuoted) + "'"}});
}


// As HTML text, with no '@' left to be taken for a mark.
std::string html(std::string_view text) {
  std::string out;
  for (const char ch : escapeBytes(text, 128)) {
    if (ch == '&') out += "&amp;";
    else if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else if (ch == '"') out += "&quot;";
    else if (ch == '@') out += "&#64;";
    else out += ch;
  }
  return out;
}

HttpReply page(const HttpContext& c, const HttpRequest&, std::string_view, std::string_view) {
  HttpReply r;
  r.contentType = "text/html; charset=utf-8";
  r.body = kStatusPage;
  const auto fill = [&r](std::string_view mark, const std::string& with) {
    for (std::size_t at; (at = r.body.find(mark)) != std::string::npos;) r.body.replace(at, mark.size(), with);
  };
  fill("@COMMANDS@", c.access.commands ? "on" : "off");
  // Who is looking: the page offers its controls to an operator alone.
  fill("@ROLE@", !c.user ? "" : c.user->operatorRole ? "operator" : "viewer");
  fill("@USER@", c.user ? html(c.user->name) : "");
  fill("@SITE@", html(c.access.site));  // the plant's name in the title and the heading
  r.headers["Content-Security-Policy"] =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return r;
}

HttpReply metrics(const HttpContext& c, const HttpRequest& req, std::string_view, std::string_view) {
  HttpReply r;
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  // A snapshot of ten thousand devices is megabytes: scrapes that come
  // together share one, so that many slow readers hold one, not one each.
  r.parts = metricsParts(c.recent ? c.recent() : std::make_shared<const std::vector<DeviceView>>(c.plant.view()),
                         c.plant.statuses(), c.answered);
  r.headers["Vary"] = "Accept-Encoding";
  if (c.gzip && acceptsGzip(req.header("Accept-Encoding")) && c.gzip->room()) {
    // Prometheus asks for it: a tenth of the bytes, compressed as it is sent.
    r.headers["Content-Encoding"] = "gzip";
    r.parts = c.gzip->compress(std::move(r.parts));
  }
  return r;
}

HttpReply devices(const HttpContext& c, const HttpRequest&, std::string_view, std::string_view) {
  // From a snapshot, in parts as they are sent: ten thousand devices are
  // 5 MB of JSON, and their objects as one tree tens of megabytes.
  HttpReply r;
  r.contentType = "application/json";
  // Shared with the streams and lists that start while nothing changed.
  auto all = c.snapshot ? c.snapshot() : std::make_shared<const std::vector<DeviceView>>(c.plant.view());
  r.parts = [all, at = std::size_t{0}, ended = false]() mutable -> std::string {
    if (ended) return "";
    std::string part = at == 0 ? "[" : "";
    for (; at < all->size() && part.size() < 64 * 1024; ++at)
      part += (at == 0 ? "" : ",") + deviceObject((*all)[at]).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    if (at == all->size()) {
      part += "]\n";
      ended = true;
    }
    return part;
  };
  return r;
}

HttpReply device(const HttpContext& c, const HttpRequest&, std::string_view id, std::string_view) {
  if (const auto d = c.plant.device(id)) return json(200, deviceObject(*d));
  return noSuchDevice(id);
}

HttpReply events(const HttpContext& c, const HttpRequest& req, std::string_view, std::string_view) {
  HttpReply r;
  r.contentType = "text/event-stream";
  if (req.method == "HEAD") return r;  // what it would be, without a stream that never ends
  r.eventStream = true;
  r.body = "retry: 2000\n\n";  // a browser comes back after 2 s
  // Every device's first event, made in parts as the reader takes them,
  // from a snapshot shared with the streams that open with it.
  auto all = c.snapshot ? c.snapshot() : std::make_shared<const std::vector<DeviceView>>(c.plant.view());
  r.parts = [all, at = std::size_t{0}]() mutable -> std::string {
    std::string part;
    if (!all) return part;
    for (; at < all->size() && part.size() < 64 * 1024; ++at) part += deviceEvent((*all)[at]);
    if (at == all->size()) all.reset();  // let the snapshot go
    return part;
  };
  return r;
}

// The words of the command at `rest` ("set output"), for the audit.
std::string_view commandWords(std::string_view rest) {
  std::string_view index;
  const CommandRow* row = matchRow(levels(rest), 0, &CommandRow::path, index);
  return row ? row->words : std::string_view("unknown");
}

// A command request refused here: its answer, audited by the plant.
HttpReply refuseCommand(const HttpContext& c, const HttpRequest& req, std::string_view id, std::string_view rest,
                        HttpReply r, const std::string& why) {
  c.plant.refusedByFace({"http", (c.user ? "'" + escapeBytes(c.user->name, kMaxQuoted) + "' at " : std::string("at ")) +
                                     std::string(req.peer)},
                        id, commandWords(rest), std::to_string(r.status) + " " + why);
  return r;
}

HttpReply command(const HttpContext& c, const HttpRequest& req, std::string_view id, std::string_view rest) {
  if (!originAllowed(c.access, req))
    return refuseCommand(c, req, id, rest, textReply(403, "a page from another origin cannot command devices"),
                         "a page from another origin");
  if (!jsonBody(req))
    return refuseCommand(c, req, id, rest, textReply(415, "a command's body is JSON (Content-Type: application/json)"),
                         "a body that is not JSON");
  const HttpRouted routed = routeHttp(rest, req.body);
  if (!routed.error.empty()) return refuseCommand(c, req, id, rest, json(400, {{"error", routed.error}}), routed.error);
  HttpReply r;
  Plant* plant = &c.plant;
  // Who: the operator (commands need one) and the client's address.
  CommandSource from{"http", (c.user ? "'" + escapeBytes(c.user->name, kMaxQuoted) + "' at " : std::string("at ")) +
                                 std::string(req.peer)};
  r.later = [plant, from, who = std::string(id), cmd = routed.command](std::function<void(HttpReply)> done) {
    const auto accepted = plant->command(who, cmd, from, [plant, who, cmd, done](const Answer& a) {
      if (!a.ok)
        return done(json(a.timedOut ? 504 : 502,
                         {{"error", a.timedOut ? cmd.text() + " was sent, but the device did not answer" : escapeBytes(a.error)}}));
      if (const auto d = plant->device(who))
        done(json(200, deviceObject(*d)));  // read back: what the device says
      else  // removed by a reload meanwhile
        done(noSuchDevice(who));
    });
    if (accepted == Plant::Accepted::Unknown) done(noSuchDevice(who));
    else if (accepted == Plant::Accepted::Offline) done(json(409, {{"error", "the device is offline"}}));
    else if (accepted == Plant::Accepted::Refused) {
      HttpReply r503 = json(503, {{"error", "this bridge takes no command now: " + plant->refusing()}});
      r503.headers["Retry-After"] = "5";
      done(std::move(r503));
    }
  };
  return r;
}

using Login = HttpRoute::Login;

constexpr HttpRoute kRoutes[] = {
    {"GET, HEAD", "/", Login::Read, "the status page", "page", page},
    {"GET, HEAD", "/login", Login::Any, "/login", "login",
     // The page's "Log in to switch": the browser asks for the login here,
     // and then sends it with the page and its commands.
     [](const HttpContext&, const HttpRequest&, std::string_view, std::string_view) {
       HttpReply r = textReply(303, "logged in; the status page is at /");
       r.headers["Location"] = "/";
       return r;
     }},
    {"GET, HEAD", "/metrics", Login::Read, "/metrics", "metrics", metrics},
    {"GET, HEAD", "/healthz", Login::Never, "/healthz", "healthz",
     // Answered by the loop itself: it turns.
     [](const HttpContext&, const HttpRequest&, std::string_view, std::string_view) { return textReply(200, "ok"); }},
    {"GET, HEAD", "/readyz", Login::Never, "/readyz", "readyz",
     [](const HttpContext& c, const HttpRequest&, std::string_view, std::string_view) {
       const std::string why = c.plant.notReady();
       return why.empty() ? textReply(200, "ready") : textReply(503, why);
     }},
    {"GET, HEAD", "/api/v1/devices", Login::Read, "/api/v1/devices", "devices", devices},
    {"GET, HEAD", "/api/v1/devices/{id}", Login::Read, "", "device", device},
    {"GET, HEAD", "/api/v1/events", Login::Read, "/api/v1/events", "events", events},
    {"POST", "/api/v1/devices/{id}/{command}", Login::Operator, "", "command", command},
};

// Whether `path` fits the row's pattern; the id and the command's path.
bool fits(std::string_view pattern, std::string_view path, std::string_view& id, std::string_view& rest) {
  const auto p = levels(pattern), l = levels(path);
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == "{command}") {
      if (i >= l.size()) return false;
      rest = path.substr(static_cast<std::size_t>(l[i].data() - path.data()));
      // A command of the table, else no such page.
      return routeHttp(rest, "").found;
    }
    if (i >= l.size()) return false;
    if (p[i] == "{id}") id = l[i];
    else if (p[i] != l[i]) return false;
  }
  return p.size() == l.size();
}

bool takes(std::string_view methods, std::string_view method) {
  std::string_view rest = methods;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  return false;
}

}  // namespace

std::span<const HttpRoute> httpRoutes() { return kRoutes; }

namespace {

// The login a row needs: nothing when it came (`who` the user, or none
// where none is needed), else the answer. A wrong login is refused on any
// row but /healthz and /readyz, so that no page tells a right one from it.
std::optional<HttpReply> login(const HttpContext& c, const HttpRequest& req, HttpRoute::Login need, const HttpUser*& who) {
  who = nullptr;
  if (need == Login::Never) return std::nullopt;
  if (need == Login::Operator && !c.access.commands) return textReply(403, "commands over HTTP are off ([http] commands)");
  bool tried = false;
  // A user's name is counted beside the address (a made-up one is not, so
  // that no flood of them can push a user's count out).
  const auto login = req.login();
  std::string name;
  if (login)
    for (const HttpUser& u : c.access.users)
      if (u.name == login->first) name = u.name;
  if (login) {
    if (const long wait = c.guard.heldOff(req.peer, name, c.plant.loop().now()); wait > 0) {
      HttpReply r = textReply(429, "too many refused logins from this address or as this user; try again later");
      r.headers["Retry-After"] = std::to_string(wait);
      return r;
    }
  }
  who = loginOf(c.access, req, &tried);
  if (tried && !who) {
    c.guard.failed(req.peer, name, c.plant.loop().now());
    if (c.log)
      c.log("http login " + std::string(req.peer), "HTTP: refused a login from " + std::string(req.peer) + " as '" +
                                                        escapeBytes(req.login()->first, kMaxQuoted) + "'");
    return loginWanted("a wrong user name or password");
  }
  if (!who) {
    if (need == Login::Read && !c.access.readLogin) return std::nullopt;
    return loginWanted(need == Login::Operator ? "log in as an operator to command devices" : "log in to see this bridge");
  }
  if (need == Login::Operator && !who->operatorRole)
    return textReply(403, "'" + escapeBytes(who->name, kMaxQuoted) + "' is a viewer: commands need an operator");
  return std::nullopt;
}

}  // namespace

namespace {

bool acceptsHtml(const HttpRequest& req) {
  const char* accept = req.header("Accept");
  return accept && std::string_view(accept).find("text/html") != std::string_view::npos;
}

// The 401 as a small page: why, and the way to the page or to try again.
HttpReply loginPage(HttpReply r) {
  const std::string why = r.body.substr(0, r.body.find('\n'));  // the bridge's own words, never the request's
  r.contentType = "text/html; charset=utf-8";
  r.headers["Content-Security-Policy"] = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";
  r.body = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not logged in · ostrak-bridge</title>"
           "<style>body{font:14px/1.4 \"Liberation Sans\",Arial,sans-serif;margin:40px;color:#1d2127}</style></head>\n"
           "<body><h1>Not logged in</h1><p>" + html(why) + ".</p>"
           "<p><a href=\"/\">Back to the status page</a> · <a href=\"/login\">Log in again</a></p></body></html>\n";
  return r;
}

HttpReply answerByRoute(const HttpContext& c, const HttpRequest& req, std::string_view& name) {
  // Only the bridge's own names: a page from elsewhere that got its name
  // pointed here (DNS rebinding) reads nothing.
  if (const char* host = req.header("Host"); host && !ownHost(c.access, host))
    return textReply(421, "this bridge is not served as '" + escapeBytes(host, 64) + "' (add the name to [http] hosts)");
  for (const HttpRoute& route : kRoutes) {
    std::string_view id, rest;
    if (!fits(route.path, req.path, id, rest)) continue;
    name = route.name;
    if (!takes(route.methods, req.method)) {
      HttpReply r = textReply(405, "only " + std::string(route.methods) + " here");
      r.headers["Allow"] = std::string(route.methods);
      return r;
    }
    HttpContext with = c;
    if (auto refused = login(c, req, route.login, with.user)) {
      // Every command request is audited, also one refused for its login.
      if (route.handler == command)
        return refuseCommand(c, req, id, rest, std::move(*refused),
                             refused->status == 401 ? "no login, or a wrong one"
                             : refused->status == 429 ? "too many refused logins from this address"
                                                      : "not an operator's login, or commands off");
      // A person at a browser who cancelled the login box gets a page
      // saying so and a way back, not a bare line of text.
      if (refused->status == 401 && (route.handler == page || route.path == std::string_view("/login")) &&
          acceptsHtml(req))
        return loginPage(std::move(*refused));
      return *refused;
    }
    return route.handler(with, req, id, rest);
  }
  return textReply(404, "no such page");
}

}  // namespace

HttpReply answerHttp(const HttpContext& c, const HttpRequest& req) {
  std::string_view name = "none";
  HttpReply r = answerByRoute(c, req, name);
  r.route = std::string(name);
  if (r.later) {  // the answer that comes later is the same route's
    r.later = [inner = std::move(r.later), route = r.route](std::function<void(HttpReply)> done) {
      inner([done = std::move(done), route](HttpReply x) {
        x.route = route;
        done(std::move(x));
      });
    };
  }
  return r;
}

HttpRouted routeHttp(std::string_view path, std::string_view body) {
  HttpRouted out;
  std::string_view index;
  const CommandRow* row = matchRow(levels(path), 0, &CommandRow::path, index);
  if (!row) return out;
  out.found = true;
  out.command.kind = row->kind;
  const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!body.empty() && json.is_discarded()) {
    out.error = "the body is not JSON";
    return out;
  }
  std::string_view state = "OFF";
  if (row->arg == CommandRow::Arg::OutputState) {
    const auto on = json.is_object() ? json.find("on") : json.end();
    if (!json.is_object() || on == json.end() || !on->is_boolean() || json.size() != 1) {
      out.error = "the body must be {\"on\": true} or {\"on\": false}";
      return out;
    }
    state = on->get<bool>() ? "ON" : "OFF";
  }
  std::string reason;
  readArgument(*row, index, state, out.command, out.error, reason);
  return out;
}

}  // namespace ostrak::bridge
