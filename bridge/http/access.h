// Who may do what over HTTP: only the bridge's own host names are served,
// the logins of viewers and operators (HTTP Basic, compared in a time that tells
// nothing, refused logins counted and an address that keeps guessing held
// off), the page's own origin, and a command's JSON body.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/server.h"

namespace ostrak::bridge {

// One who may log in (HTTP Basic), with the password read from its file.
struct HttpUser {
  std::string name, password;
  bool operatorRole = false;  // may command devices; else a viewer
};

struct HttpAccess {
  bool commands = false;   // else 403
  bool readLogin = false;  // the page, the API, the events and /metrics need a login
  std::vector<HttpUser> users;
  // The names the bridge is reached under ([http] hosts), beside IP
  // literals and localhost; its own address and port, for the origin.
  std::vector<std::string> hosts;
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  bool tls = false;
  // What the page calls the plant it shows (the base topic).
  std::string site;
};

// Whether a Host header names this bridge: an IP literal, localhost, or a
// name of `hosts` (any case, with or without a port).
bool ownHost(const HttpAccess& access, std::string_view host);

// Refused logins, by address and by user name: after kMaxFailures within
// kWindow from one address, or kMaxNameFailures for one user's name from
// anywhere, that address or name is held off for kHoldOff without a
// password being looked at. Each failure costs the same however many
// addresses are known: each table is kept in the order its entries were
// last touched, the stale ones leave from its front, and the addresses'
// holds at most kMaxEntries (the least recently touched goes first). Only
// the names of the bridge's users are counted (the caller says which), so
// that no flood of made-up names can push them out.
class LoginGuard {
 public:
  static constexpr int kMaxFailures = 10;
  static constexpr int kMaxNameFailures = 100;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kHoldOff{60};
  static constexpr std::size_t kMaxEntries = 65536;
  using Clock = std::chrono::steady_clock;
  // Seconds until `peer`, or a login as `user` (a user's name, or empty),
  // may try again, or 0.
  long heldOff(std::string_view peer, std::string_view user = {}, Clock::time_point now = Clock::now());
  void failed(std::string_view peer, std::string_view user = {}, Clock::time_point now = Clock::now());
  std::uint64_t failures() const { return failures_; }
  std::size_t entries() const { return addresses_.tries.size(); }  // addresses known

 private:
  struct Tries {
    int count = 0;
    Clock::time_point since{}, until{}, touched{};
    std::list<std::string>::iterator order;  // its place in order_
  };
  struct Table {
    std::unordered_map<std::string, Tries> tries;
    std::list<std::string> order;  // keys, least recently touched first
    long heldOff(const std::string& key, Clock::time_point now) const;
    void failed(const std::string& key, int limit, std::size_t most, Clock::time_point now);
  };
  Table addresses_, names_;
  std::uint64_t failures_ = 0;
};

// Equal, in a time that tells nothing of where two texts of the same
// length differ.
bool sameSecret(std::string_view a, std::string_view b);
// Whose login the request carries: one of `users`, or none (no login, or
// a wrong one: then `tried` is set). Every user's name and password is
// compared, whichever matches.
const HttpUser* loginOf(const HttpAccess& access, const HttpRequest& req, bool* tried = nullptr);
// A page from another site may post here; only the bridge's own may: no
// Origin, or this server's scheme and port with localhost, its listening
// address or a name of `hosts` (never whatever Host the request sent).
bool originAllowed(const HttpAccess& access, const HttpRequest& req);
// Content-Type application/json (any case, parameters allowed).
bool jsonBody(const HttpRequest& req);
// 401 with the challenge that makes a browser ask for a login.
HttpReply loginWanted(std::string_view why);

}  // namespace ostrak::bridge
