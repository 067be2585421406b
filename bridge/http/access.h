// Who may do what over HTTP: the login that commands need (HTTP Basic,
// compared in a time that tells nothing), the page's own origin, and a
// command's JSON body.
#pragma once

#include <string>
#include <string_view>

#include "http/server.h"

namespace ostrak::bridge {

struct HttpAccess {
  bool commands = false;           // else 403
  std::string username, password;  // the HTTP Basic login commands need
};

// Equal, in a time that tells nothing of where two texts of the same
// length differ.
bool sameSecret(std::string_view a, std::string_view b);
bool loggedIn(const HttpAccess& access, const HttpRequest& req);
// A page from another site may post here; only the server's own may
// (no Origin, or the scheme and the Host the request names).
bool originAllowed(bool tls, const HttpRequest& req);
// Content-Type application/json (any case, parameters allowed).
bool jsonBody(const HttpRequest& req);
// 401 with the challenge that makes a browser ask for the login.
HttpReply loginWanted();

}  // namespace ostrak::bridge
