// Every HTTP route of the bridge as one row of a table: its methods, its
// path, the login it needs, its words in --check, its handler. The
// dispatcher answers 421 for a host name that is not the bridge's, 404 for
// a path no row has and 405 (with Allow) for a method the row does not
// take, and asks for a login where the row needs one (429 for an address
// that keeps guessing). A new route is one row in routes.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/access.h"
#include "http/gzip.h"
#include "http/server.h"
#include "core/plant.h"

namespace ostrak::bridge {

// What a handler may use.
struct HttpContext {
  Plant& plant;
  const HttpAccess& access;
  LoginGuard& guard;
  const HttpServer::Answered& answered;  // by route and status, for /metrics
  // The devices for an event stream's first events, shared between the
  // streams that open together; empty: a snapshot of its own.
  std::function<std::shared_ptr<const std::vector<DeviceView>>()> snapshot;
  // A line for the log, summarised by its kind.
  std::function<void(const std::string& kind, const std::string& line)> log;
  // Whose login the request came with (set by the dispatcher), or none.
  const HttpUser* user = nullptr;
  // The devices as of at most a second ago, shared by the scrapes that
  // start within it (each holds it until its answer is out); empty: a
  // snapshot of its own.
  std::function<std::shared_ptr<const std::vector<DeviceView>>()> recent = nullptr;
  // Compressed answers, as far as there is room for them; none: none.
  Gzip* gzip = nullptr;
};

struct HttpRoute {
  std::string_view methods;  // "GET, HEAD" or "POST", as in an Allow header
  // Levels, "{id}" for a device's id, "{command}" for the rest of the path
  // as a command's path of the command table.
  std::string_view path;
  enum class Login {
    Never,     // /healthz, /readyz
    Read,      // the plant's data: a login when read = "login"; a wrong one is refused anywhere
    Any,       // /login: any user's login
    Operator,  // a command: 403 while commands are off, 401 without a login, 403 for a viewer
  } login;
  std::string_view check;  // its words in --check's list, or empty
  std::string_view name;   // its route label in ostrak_http_requests_total
  HttpReply (*handler)(const HttpContext& c, const HttpRequest& req, std::string_view id, std::string_view rest);
};

std::span<const HttpRoute> httpRoutes();

// Answers a request by the table.
HttpReply answerHttp(const HttpContext& c, const HttpRequest& req);

// A command asked over HTTP: `path` is what follows /api/v1/devices/<id>/,
// `body` the request's JSON ({"on": true|false} for an output; anything,
// or nothing, for a clear). Not `found` when no row has that path; else
// `command`, or an `error` (escaped) for a bad number or body.
struct HttpRouted {
  bool found = false;
  Command command;
  std::string error;
};
HttpRouted routeHttp(std::string_view path, std::string_view body);

}  // namespace ostrak::bridge
