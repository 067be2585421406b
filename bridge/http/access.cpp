#include "http/access.h"

#include <algorithm>

#include "command_words.h"

namespace ostrak::bridge {

bool sameSecret(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at, whatever matches.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool loggedIn(const HttpAccess& access, const HttpRequest& req) {
  const auto login = req.login();
  if (!login) return false;
  // Both compared whole, whatever the first says.
  const bool user = sameSecret(login->first, access.username);
  const bool password = sameSecret(login->second, access.password);
  return user && password;
}

bool originAllowed(bool tls, const HttpRequest& req) {
  const char* origin = req.header("Origin");
  if (!origin) return true;
  const char* host = req.header("Host");
  return host && std::string_view(origin) == std::string(tls ? "https://" : "http://") + host;
}

bool jsonBody(const HttpRequest& req) {
  const char* type = req.header("Content-Type");
  if (!type) return false;
  std::string_view t = type;
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return equalsNoCase(t, "application/json");
}

HttpReply loginWanted() {
  HttpReply r = textReply(401, "log in to command devices");
  r.headers["WWW-Authenticate"] = "Basic realm=\"ostrak-bridge\", charset=\"UTF-8\"";
  return r;
}

}  // namespace ostrak::bridge
