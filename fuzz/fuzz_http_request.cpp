// What the bridge's HTTP routes make of any request that the server lets
// through: the method, the path, the headers and the body, through the
// host, login and origin checks and the routes, with commands on and a
// login set. Input: the method, the path, then "Name: value" lines up to
// an empty line, then the body; the peer's address is the first byte.
// Nothing may throw, every answer has a known status, a foreign Host reads
// nothing, and no command is taken without the login and an own origin.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "event_loop.h"
#include "http/access.h"
#include "http/routes.h"
#include "core/log_limiter.h"
#include "core/plant.h"

namespace {

using namespace ostrak;
using namespace ostrak::bridge;

struct World {
  EventLoop loop;
  LogLimiter log{loop, [](const std::string&) {}};
  Plant plant{loop, PollingConfig{}, log};
  HttpAccess access{true, false, {{"op", "secret", true}, {"viewer", "look", false}}, {"bridge.plant.example"}, "127.0.0.1", 9880, false, "plant"};
  LoginGuard guard;
  HttpServer::Answered answered;
};

std::string_view line(std::string_view& in) {
  const auto eol = in.find('\n');
  const std::string_view l = in.substr(0, eol);
  in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World;  // one plant for every input, as in the bridge
  if (size < 1) return 0;
  const std::string peer = "127.0.0." + std::to_string(data[0] % 4);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string method(line(in)), path(line(in));
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::string_view l = line(in); !l.empty(); l = line(in)) {
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = l.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    headers.emplace_back(l.substr(0, colon), v);
  }
  const std::string body(in);
  HttpRequest req{method, path, body, peer};
  req.header = [&](const char* name) -> const char* {
    for (const auto& [k, v] : headers)
      if (k == name) return v.c_str();
    return nullptr;
  };
  req.login = [&]() -> std::optional<std::pair<std::string, std::string>> {
    const char* a = req.header("X-Login");  // "user:password", standing for a decoded Basic login
    if (!a) return std::nullopt;
    const std::string s(a);
    const auto colon = s.find(':');
    return std::make_pair(s.substr(0, colon), colon == std::string::npos ? "" : s.substr(colon + 1));
  };
  const HttpContext c{w->plant, w->access, w->guard, w->answered, nullptr, nullptr};
  HttpReply r = answerHttp(c, req);
  if (r.later) r.later([&](HttpReply x) { r = std::move(x); });
  static const int known[] = {200, 400, 401, 403, 404, 405, 409, 413, 415, 421, 429, 502, 503, 504};
  bool ok = false;
  for (const int k : known) ok = ok || r.status == k;
  if (!ok) std::abort();
  const char* host = req.header("Host");
  if (host && !ownHost(w->access, host) && r.status != 421) std::abort();
  // No device exists: nothing is ever commanded, whatever came.
  if (r.status == 200 && method == "POST") std::abort();
  // A command that got past the checks (its JSON answer: a bad body, or no
  // such device) came with the login and from an own origin.
  if (method == "POST" && r.body.rfind("{\"error\":", 0) == 0) {
    const auto login = req.login();
    if (!login || login->first != "op" || login->second != "secret" || !originAllowed(w->access, req)) std::abort();
  }
  // A body made in parts ends.
  if (r.parts) {
    int n = 0;
    while (!r.parts().empty())
      if (++n > 1000) std::abort();
  }
  return 0;
}
