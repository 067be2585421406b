/*
 * Judges a request by its Host, Origin, login and Content-Type against the configured access. Host
 * and Origin go through the same split into name and port before the name is matched. The login
 * guard is separate from the login check: a caller has to ask heldOff() before it looks at a
 * password and report a refusal with failed(). Each of the guard's two tables pairs a map with a
 * list in order of last touch, and the two must hold the same keys.
 */
#include "http/access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "core/command_words.h"

namespace ostrak::bridge {

bool sameSecret(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at, whatever matches.
  const std::size_t n = std::max(a.size(), b.size());
  // Unequal lengths count as a difference from the start: the shorter text is padded with 0 below,
  // so "a" and "a" followed by a zero byte would otherwise come out equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

const HttpUser* loginOf(const HttpAccess& access, const HttpRequest& req, bool* tried) {
  const auto login = req.login();
  if (tried) *tried = login.has_value();
  if (!login) return nullptr;
  const HttpUser* who = nullptr;
  // Every name and password compared whole, whatever the others say.
  for (const HttpUser& u : access.users) {
    // Both comparisons run before the && below; written inside it, the password would be skipped
    // for a wrong name and the time would tell which names exist.
    const bool user = sameSecret(login->first, u.name);
    const bool password = sameSecret(login->second, u.password);
    if (user && password && !who) who = &u;
  }
  return who;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "name:port", "[v6]:port", "name": the name (brackets kept off) and the
// port text (empty when none).
std::pair<std::string, std::string_view> splitHost(std::string_view h) {
  // "[::1]:8080" gives "::1" and "8080". A missing bracket, or anything but a colon after it,
  // gives an empty name, which ownHost() refuses.
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return {"", ""};
    const std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {"", ""};
    return {lower(h.substr(1, close - 1)), rest.empty() ? rest : rest.substr(1)};
  }
  const auto colon = h.find(':');
  if (colon == std::string_view::npos) return {lower(h), ""};
  return {lower(h.substr(0, colon)), h.substr(colon + 1)};
}

bool ipLiteral(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool listed(const HttpAccess& a, const std::string& name) {
  return std::find(a.hosts.begin(), a.hosts.end(), name) != a.hosts.end();
}

bool portText(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ownHost(const HttpAccess& access, std::string_view host) {
  const auto [name, port] = splitHost(host);
  if (name.empty() || (!port.empty() && !portText(port))) return false;
  return name == "localhost" || ipLiteral(name) || listed(access, name);
}

bool originAllowed(const HttpAccess& access, const HttpRequest& req) {
  const char* origin = req.header("Origin");
  if (!origin) return true;
  std::string_view o = origin;
  const std::string_view scheme = access.tls ? "https://" : "http://";
  // An Origin of "null", which browsers send for opaque origins, ends here as well.
  if (o.substr(0, scheme.size()) != scheme) return false;
  o.remove_prefix(scheme.size());
  const auto [name, port] = splitHost(o);
  const std::string ours = std::to_string(access.port);
  if (port.empty() ? ours != (access.tls ? "443" : "80") : port != ours) return false;
  return name == "localhost" || name == "127.0.0.1" || name == access.listen || listed(access, name);
}

long LoginGuard::Table::heldOff(const std::string& key, Clock::time_point now) const {
  const auto it = tries.find(key);
  if (it == tries.end() || now >= it->second.until) return 0;
  // Rounded up, so that 200 ms left is told as 1 second and 0 means the hold is over.
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(it->second.until - now).count());
}

long LoginGuard::heldOff(std::string_view peer, std::string_view user, Clock::time_point now) {
  const long byAddress = addresses_.heldOff(std::string(peer), now);
  return user.empty() ? byAddress : std::max(byAddress, names_.heldOff(std::string(user), now));
}

void LoginGuard::failed(std::string_view peer, std::string_view user, Clock::time_point now) {
  ++failures_;
  addresses_.failed(std::string(peer), kMaxFailures, kMaxEntries, now);
  if (!user.empty()) names_.failed(std::string(user), kMaxNameFailures, kMaxEntries, now);
}

void LoginGuard::Table::failed(const std::string& key, int limit, std::size_t most, Clock::time_point now) {
  // What stopped trying leaves from the front: the entries there were
  // touched first; one that neither counts within the window nor holds
  // off is done. A few at a time: each failure costs the same.
  for (int i = 0; i < 4 && !order.empty(); ++i) {
    const auto it = tries.find(order.front());
    if (it != tries.end() && !(now >= it->second.until && now - it->second.touched > kWindow)) break;
    if (it != tries.end()) tries.erase(it);
    order.pop_front();
  }
  auto [it, added] = tries.try_emplace(key);
  Tries& t = it->second;
  if (added) {
    t.order = order.insert(order.end(), key);
    // The new key is already at the back, so the front is another entry, and t stays valid:
    // erasing from an unordered_map touches no reference but the erased one's.
    if (tries.size() > most) {  // full: the least recently touched goes
      tries.erase(order.front());
      order.pop_front();
    }
  } else {
    // splice moves the node itself, so the iterator kept in t.order still points to it.
    order.splice(order.end(), order, t.order);  // touched now: to the back
  }
  t.touched = now;
  // The window starts with a failure and does not slide: after failures at 0 s and 30 s, one at 61
  // s starts a new count at 1.
  if (now - t.since > kWindow) {
    t.count = 0;
    t.since = now;
  }
  // With a limit of 10, the tenth failure sets the hold and empties the count, so it takes ten
  // more after that to be held off again.
  if (++t.count >= limit) {
    t.until = now + kHoldOff;
    t.count = 0;
    t.since = now;
  }
}

bool jsonBody(const HttpRequest& req) {
  const char* type = req.header("Content-Type");
  if (!type) return false;
  std::string_view t = type;
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return equalsNoCase(t, "application/json");
}

HttpReply loginWanted(std::string_view why) {
  HttpReply r = textReply(401, std::string(why));
  r.headers["WWW-Authenticate"] = "Basic realm=\"ostrak-bridge\", charset=\"UTF-8\"";
  return r;
}

}  // namespace ostrak::bridge
