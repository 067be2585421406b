/*
 * Turns TOML text into a checked Config. parseConfig parses the text and hands the tree to one
 * read function per section, which copies values over the defaults that Config's members start
 * with. A failed check throws ConfigError, so the first error ends the reading and no half-read
 * Config is returned. Order matters twice: readPolling runs before readDevices, and the
 * configuration's own devices are in place before addDevicesFile checks its ids against them.
 * loadConfig adds what needs the file system: reading the text, opening the named files and
 * merging the devices file. The remaining functions serve a reload, which compares a running
 * Config with a new one, and produce warnings and descriptions.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <toml++/toml.h>

#include "arguments.h"
#include "config/secrets.h"
#include "text.h"

namespace ostrak::bridge {

namespace {

// Typed access to the parsed tree. A getter returns nullptr or nullopt when the key is absent, so
// that the caller keeps its default, and throws through fail() when the value has the wrong type.
// `where` is the section's prefix, such as "mqtt.", and serves only the messages; the lookup
// itself uses `key` alone.
class Reader {
 public:
  Reader(const toml::table& root, std::string name) : root_(root), name_(std::move(name)) {}

  [[noreturn]] void fail(const toml::node* at, const std::string& key, const std::string& what) const {
    const auto line = at ? at->source().begin.line : 0;
    throw ConfigError(name_ + ":" + std::to_string(line) + ": " + escapeBytes(key, 128) + ": " + what);
  }

  // Every key of `t` must be one of `known`: a misspelt key is an error,
  // not a silent default.
  void onlyKeys(const toml::table& t, const std::string& where, std::initializer_list<const char*> known) const {
    for (const auto& [k, v] : t) {
      bool ok = false;
      for (const char* n : known) ok = ok || k.str() == n;
      if (!ok) fail(&v, where + std::string(k.str()), "unknown key");
    }
  }

  // nullptr means the section is absent; a key of that name that holds anything but a table is an
  // error, not an absent section.
  const toml::table* table(const toml::table& t, const char* key, const std::string& where) const {
    const toml::node* n = t.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) fail(n, where + key, "must be a table");
    return n->as_table();
  }

  std::optional<std::string> string(const toml::table& t, const char* key, const std::string& where) const {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (!n->is_string()) fail(n, where + key, "must be a string");
    return n->as_string()->get();
  }

  // Both bounds are allowed values. Callers that cast the result to int rely on `hi` fitting into
  // one. A TOML float such as 1000.0 is refused, since it is not an integer node.
  std::optional<long long> integer(const toml::table& t, const char* key, const std::string& where, long long lo,
                                   long long hi) const {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (!n->is_integer()) fail(n, where + key, "must be a whole number");
    const long long v = n->as_integer()->get();
    if (v < lo || v > hi) fail(n, where + key, "must be " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
  }

  std::optional<bool> boolean(const toml::table& t, const char* key, const std::string& where) const {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (!n->is_boolean()) fail(n, where + key, "must be true or false");
    return n->as_boolean()->get();
  }

  // A file the configuration names: not empty, and noted in `files` with
  // its line, so that --check and the start can open it.
  std::optional<std::string> file(const toml::table& t, const char* key, const std::string& where,
                                  std::vector<NamedFile>& files) const {
    // An absent key is no error here and notes nothing; whether the file is required is for the
    // caller to decide.
    auto f = string(t, key, where);
    if (!f) return f;
    if (f->empty()) fail(t.get(key), where + key, "must name a file");
    // The line is copied now because the nodes are gone once parseConfig returns, and checkFiles
    // reports errors after that.
    files.push_back({where + key, *f, static_cast<long>(t.get(key)->source().begin.line)});
    return f;
  }

  const toml::table& root() const { return root_; }

 private:
  // Borrowed: the table must outlive the Reader and the node pointers taken from it.
  const toml::table& root_;
  std::string name_;
};

// Does not refuse '/'. isTopicName splits at the slashes before it calls this, and callers that
// want exactly one level test for '/' themselves. The cast keeps bytes from 0x80 up, as in UTF-8
// text, from counting as control characters where char is signed.
bool isTopicLevel(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c == '#' || c == '+' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Topic levels, none empty, without + or #.
bool isTopicName(const std::string& b) {
  if (b.empty() || b.size() > 1024 || b.front() == '/' || b.back() == '/') return false;
  // With "plant/hall" the first round finds the slash at 5 and checks "plant"; the second starts
  // at 6, finds no slash, checks "hall" and ends. "a//b" fails in its second round, on the empty
  // level.
  for (std::size_t at = 0;;) {
    const auto slash = b.find('/', at);
    if (!isTopicLevel(b.substr(at, slash == std::string::npos ? std::string::npos : slash - at))) return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

// Gives the default client id and standby instance a value even when the system has no name to
// offer.
std::string hostName() {
  char name[256] = {};
  // The buffer is zeroed and its last byte held back, so the name ends in a null byte even if
  // gethostname cuts it without one.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  return "host";
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
bool parseServer(const std::string& url, MqttConfig& m) {
  // The scheme decides both TLS and the port used when the URL names none: 1883 or 8883. `m` may
  // already be changed when this returns false, so the caller must give up on the Config then, as
  // readMqtt does by throwing.
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    m.tls = false;
    rest = url.substr(7);
    m.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    m.tls = true;
    rest = url.substr(8);
    m.port = 8883;
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const HostPort hp = parseHostPort(rest, m.port);
  if (!hp.error.empty()) return false;
  m.host = hp.host;
  m.port = hp.port;
  return true;
}

}  // namespace

namespace {

// Single values are checked as they are read, and the rules between keys after all of them, so the
// order of the keys in the file does not matter.
void readMqtt(const Reader& r, const toml::table& root, Config& c) {
  if (const toml::table* m = r.table(root, "mqtt", "")) {
    const std::string w = "mqtt.";
    // "password" counts as known only so that the next check can answer it with advice instead of
    // "unknown key".
    r.onlyKeys(*m, w,
               {"server", "client_id", "base_topic", "username", "password_file", "ca_file", "cert_file", "key_file",
                "keepalive_s", "password", "link_topic"});
    if (const toml::node* pw = m->get("password"))
      r.fail(pw, w + "password", "a password never goes into this file; put it in a file of its own and name that file with password_file");
    if (const auto s = r.string(*m, "server", w); s && !parseServer(*s, c.mqtt))
      r.fail(m->get("server"), w + "server", "must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + escapeBytes(*s, 64) + "'");
    if (const auto s = r.string(*m, "client_id", w)) {
      // An empty id cannot be let through: further down, empty means "not set" and is replaced by
      // the default.
      if (s->empty() || s->size() > 128) r.fail(m->get("client_id"), w + "client_id", "must be 1 to 128 characters");
      c.mqtt.clientId = *s;
    }
    if (const auto s = r.string(*m, "base_topic", w)) {
      const std::string& b = *s;
      // isTopicName has to come first: it refuses an empty string, on which front() would be
      // undefined.
      if (!isTopicName(b)) r.fail(m->get("base_topic"), w + "base_topic", "must be topic levels without +, # or empty levels");
      else if (b.front() == '$')
        r.fail(m->get("base_topic"), w + "base_topic", "must not start with $ (the broker keeps those topics for itself)");
      c.mqtt.baseTopic = b;
    }
    // The hall broker's notification topic for its link to a central
    // broker ($SYS/... allowed: that is mosquitto's default for it).
    if (const auto s = r.string(*m, "link_topic", w)) {
      if (!isTopicName(*s)) r.fail(m->get("link_topic"), w + "link_topic", "must be topic levels without +, # or empty levels");
      c.mqtt.linkTopic = *s;
    }
    c.mqtt.username = r.string(*m, "username", w);
    c.mqtt.passwordFile = r.file(*m, "password_file", w, c.files);
    c.mqtt.caFile = r.file(*m, "ca_file", w, c.files);
    c.mqtt.certFile = r.file(*m, "cert_file", w, c.files);
    c.mqtt.keyFile = r.file(*m, "key_file", w, c.files);
    // 65535 is the largest value that MQTT's 16-bit keep-alive field can carry.
    if (const auto k = r.integer(*m, "keepalive_s", w, 5, 65535)) c.mqtt.keepaliveS = static_cast<int>(*k);
    if (c.mqtt.passwordFile && !c.mqtt.username)
      r.fail(m->get("password_file"), w + "password_file", "needs a username");
    // True when exactly one of the two is set; the message then points at the one that is there.
    if (c.mqtt.certFile.has_value() != c.mqtt.keyFile.has_value())
      r.fail(m->get(c.mqtt.certFile ? "cert_file" : "key_file"), w + (c.mqtt.certFile ? "cert_file" : "key_file"),
             "cert_file and key_file go together");
    // A lone key_file needs no test here, since the check above has already made it come with
    // cert_file.
    if (!c.mqtt.tls && (c.mqtt.caFile || c.mqtt.certFile))
      r.fail(m->get(c.mqtt.caFile ? "ca_file" : "cert_file"), w + (c.mqtt.caFile ? "ca_file" : "cert_file"),
             "is for an mqtts:// server");
    // tls is set only from a given "server", so that node exists whenever this fails.
    if (c.mqtt.tls && !c.mqtt.caFile)
      r.fail(m->get("server"), w + "server", "mqtts:// needs ca_file, the authority that signed the broker's certificate");
  }
  // Outside the section's block, so that a file without [mqtt] gets a client id too.
  if (c.mqtt.clientId.empty()) c.mqtt.clientId = "ostrak-bridge-" + hostName();

}

// A Sparkplug id: one topic level of valid UTF-8, without '+', '#' or '/'.
std::string sparkplugId(const Reader& r, const toml::table& t, const char* key, const std::string& w) {
  // A missing key is an error here, reported at the section's own line, so optional keys must be
  // tested for before the call.
  const auto v = r.string(t, key, w);
  if (!v) r.fail(&t, w + key, "is required");
  // Comparing the text with its escaped form refuses whatever escapeBytes would have to change.
  // The size counts bytes, so a name with multi-byte letters reaches 256 sooner.
  if (!isTopicLevel(*v) || v->find('/') != std::string::npos || escapeBytes(*v) != *v || v->size() > 256)
    r.fail(t.get(key), w + key, "must be 1 to 256 characters of valid UTF-8 without '+', '#', '/' or control characters");
  return *v;
}

// The presence of the section switches Sparkplug on; there is no key for it, and both ids are then
// required.
void readSparkplug(const Reader& r, const toml::table& root, Config& c) {
  const toml::table* t = r.table(root, "sparkplug", "");
  if (!t) return;
  const std::string w = "sparkplug.";
  r.onlyKeys(*t, w, {"group_id", "edge_node_id", "primary_host_id"});
  c.sparkplug.enabled = true;
  c.sparkplug.groupId = sparkplugId(r, *t, "group_id", w);
  c.sparkplug.edgeNodeId = sparkplugId(r, *t, "edge_node_id", w);
  if (t->get("primary_host_id")) c.sparkplug.primaryHostId = sparkplugId(r, *t, "primary_host_id", w);
}

}  // namespace

bool isPageUrl(std::string_view url) {
  std::string_view rest;
  // substr cuts to what is there, so a text shorter than the scheme simply compares unequal.
  if (url.substr(0, 7) == "http://")
    rest = url.substr(7);
  else if (url.substr(0, 8) == "https://")
    rest = url.substr(8);
  else
    return false;
  if (rest.empty() || url.size() > 256) return false;
  // Bytes from 0x80 up are refused whether char is signed (they are then negative, so below 0x20)
  // or unsigned (at or above 0x7f).
  for (const char c : rest)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  return true;
}

namespace {

// As with [sparkplug], the section's presence is the switch. Of its keys only "group" is required.
void readStandby(const Reader& r, const toml::table& root, Config& c) {
  const toml::table* t = r.table(root, "standby", "");
  if (!t) return;
  const std::string w = "standby.";
  r.onlyKeys(*t, w, {"group", "instance", "priority", "preempt", "warm", "page_url"});
  c.standby.enabled = true;
  // Topic levels of their own under B/bridge/standby/.
  const auto level = [&](const char* key, const std::string& v) {
    // Returns the value it has checked, so that it can stand directly in the assignments below.
    if (!isTopicLevel(v) || v.find('/') != std::string::npos || v.size() > 64)
      r.fail(t->get(key), w + key, "must be one topic level of 1 to 64 characters, without '/', '+' or '#'");
    return v;
  };
  const auto group = r.string(*t, "group", w);
  if (!group) r.fail(nullptr, w + "group", "is required");
  c.standby.group = level("group", *group);
  c.standby.instance = level("instance", r.string(*t, "instance", w).value_or(hostName()));
  if (const auto v = r.integer(*t, "priority", w, 0, 1000000)) c.standby.priority = static_cast<int>(*v);
  if (const auto v = r.boolean(*t, "preempt", w)) c.standby.preempt = *v;
  if (const auto v = r.boolean(*t, "warm", w)) c.standby.warm = *v;
  if (const auto v = r.string(*t, "page_url", w)) {
    if (!isPageUrl(*v))
      r.fail(t->get("page_url"), w + "page_url",
             "must be an http:// or https:// address of at most 256 printable characters, without quotes, spaces or <>");
    c.standby.pageUrl = *v;
  }
}

// Each key replaces its default on its own, so a section with only "prefix" leaves discovery on.
void readHomeAssistant(const Reader& r, const toml::table& root, Config& c) {
  if (const toml::table* h = r.table(root, "homeassistant", "")) {
    const std::string w = "homeassistant.";
    r.onlyKeys(*h, w, {"discovery", "prefix"});
    if (const auto d = r.boolean(*h, "discovery", w)) c.homeassistant.discovery = *d;
    if (const auto p = r.string(*h, "prefix", w)) {
      // The slash test is needed besides isTopicLevel, which would let "home/assistant" pass.
      if (!isTopicLevel(*p) || p->find('/') != std::string::npos)
        r.fail(h->get("prefix"), w + "prefix", "must be one topic level");
      c.homeassistant.prefix = *p;
    }
  }

}

// These values also become the defaults of devices, which copy them as they are read; calling this
// after readDevices would leave the devices with the built-in 1000 ms.
void readPolling(const Reader& r, const toml::table& root, Config& c) {
  if (const toml::table* p = r.table(root, "polling", "")) {
    const std::string w = "polling.";
    r.onlyKeys(*p, w, {"interval_ms", "timeout_ms", "offline_after", "counter_interval_ms"});
    // 86400000 ms is 24 * 60 * 60 * 1000, one day.
    if (const auto v = r.integer(*p, "interval_ms", w, 10, 86400000)) c.polling.interval = std::chrono::milliseconds(*v);
    if (const auto v = r.integer(*p, "timeout_ms", w, 10, 86400000)) c.polling.timeout = std::chrono::milliseconds(*v);
    if (const auto v = r.integer(*p, "offline_after", w, 1, 1000)) c.polling.offlineAfter = static_cast<int>(*v);
    // Unlike the other two times, this one may be 0.
    if (const auto v = r.integer(*p, "counter_interval_ms", w, 0, 86400000))
      c.polling.counterInterval = std::chrono::milliseconds(*v);
  }

}

// "listen" is read last because it may return early; this way the other keys are checked even when
// HTTP is turned off.
void readHttp(const Reader& r, const toml::table& root, Config& c) {
  const toml::table* h = r.table(root, "http", "");
  if (!h) return;
  const std::string w = "http.";
  r.onlyKeys(*h, w, {"listen", "commands", "username", "password_file", "cert_file", "key_file", "password", "hosts", "read", "user"});
  if (const toml::node* list = h->get("hosts")) {
    if (!list->is_array()) r.fail(list, w + "hosts", "must be a list of host names, like [\"bridge.plant.example\"]");
    for (const toml::node& n : *list->as_array()) {
      if (!n.is_string()) r.fail(&n, w + "hosts", "must be a list of host names, like [\"bridge.plant.example\"]");
      std::string name = n.as_string()->get();
      // Stored in lower case, as HttpConfig::hosts promises: "Bridge.Plant" becomes
      // "bridge.plant". The character test below then needs only the small letters.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // 253 is the longest a DNS name can be in text. With ':' not among the characters, an entry
      // cannot carry a port.
      const bool good = !name.empty() && name.size() <= 253 && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
                        name.front() != '.' && name.front() != '-';
      // Shows the name as it was written, not the lower-case copy, so that it can be found in the
      // file.
      if (!good) r.fail(&n, w + "hosts", "'" + escapeBytes(n.as_string()->get(), 64) + "' is not a host name (letters, digits, '.', '-')");
      c.http.hosts.push_back(name);
    }
  }
  if (const toml::node* pw = h->get("password"))
    r.fail(pw, w + "password", "a password never goes into this file; put it in a file of its own and name that file with password_file");
  if (const auto v = r.boolean(*h, "commands", w)) c.http.commands = *v;
  if (const auto v = r.string(*h, "read", w)) {
    if (*v != "open" && *v != "login") r.fail(h->get("read"), w + "read", "must be \"open\" or \"login\"");
    c.http.readLogin = *v == "login";
  }
  // A user's name: what a browser sends before the ':' of a login.
  const auto checkName = [&](const toml::node* at, const std::string& key, const std::string& name) {
    if (name.empty() || name.size() > 64 || name.find(':') != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
      r.fail(at, key, "must be a name of 1 to 64 characters without ':'");
    // Compares with the users gathered so far, so it must run before the new one is pushed, or
    // each name would clash with itself.
    for (const auto& u : c.http.users)
      if (u.name == name) r.fail(at, key, "'" + escapeBytes(name, 64) + "' is named twice");
  };
  const auto username = r.string(*h, "username", w);
  const auto passwordFile = r.file(*h, "password_file", w, c.files);
  if (username.has_value() != passwordFile.has_value())
    r.fail(h->get(username ? "username" : "password_file"), w + (username ? "username" : "password_file"),
           "username and password_file go together");
  // Pushed before the [[http.user]] entries, which puts this operator first and makes a later
  // entry of the same name the one at fault.
  if (username) {
    checkName(h->get("username"), w + "username", *username);
    c.http.users.push_back({*username, *passwordFile, true, w + "password_file"});
  }
  if (const toml::node* list = h->get("user")) {
    // Once this holds, each element is a table and as_table() in the loop cannot be null.
    if (!list->is_array_of_tables()) r.fail(list, w + "user", "must be [[http.user]] tables");
    std::size_t n = 0;
    for (const toml::node& e : *list->as_array()) {
      const toml::table& u = *e.as_table();
      // Counted from 0: the second table's name is "http.user[1].name" in messages.
      const std::string uw = w + "user[" + std::to_string(n++) + "].";
      r.onlyKeys(u, uw, {"name", "password_file", "role", "password"});
      if (const toml::node* pw = u.get("password"))
        r.fail(pw, uw + "password", "a password never goes into this file; put it in a file of its own and name that file with password_file");
      const auto name = r.string(u, "name", uw);
      if (!name) r.fail(&e, uw + "name", "is missing");
      checkName(u.get("name"), uw + "name", *name);
      const auto file = r.file(u, "password_file", uw, c.files);
      if (!file) r.fail(&e, uw + "password_file", "is missing");
      const auto role = r.string(u, "role", uw);
      // The role has no default: leaving it out is an error at the table's line, while a wrong
      // value is reported at its own.
      if (!role || (*role != "viewer" && *role != "operator"))
        r.fail(role ? u.get("role") : &e, uw + "role", "must be \"viewer\" or \"operator\"");
      // The key's form matters to checkFiles, which knows an HTTP password by a key that begins
      // with "http" and ends in "password_file".
      c.http.users.push_back({*name, *file, *role == "operator", uw + "password_file"});
    }
  }
  c.http.certFile = r.file(*h, "cert_file", w, c.files);
  c.http.keyFile = r.file(*h, "key_file", w, c.files);
  // Taken after both sources of users, so that an operator from either satisfies "commands".
  const bool anOperator = std::any_of(c.http.users.begin(), c.http.users.end(), [](const auto& u) { return u.operatorRole; });
  if (c.http.commands && !anOperator)
    r.fail(h->get("commands"), w + "commands",
           "commands over HTTP need an operator's login: set username and password_file, or a [[http.user]] with role = \"operator\"");
  if (c.http.readLogin && c.http.users.empty())
    r.fail(h->get("read"), w + "read", "read = \"login\" needs a user: set username and password_file, or a [[http.user]]");
  if (c.http.certFile.has_value() != c.http.keyFile.has_value())
    r.fail(h->get(c.http.certFile ? "cert_file" : "key_file"), w + (c.http.certFile ? "cert_file" : "key_file"),
           "cert_file and key_file go together");
  const auto listen = r.string(*h, "listen", w);
  if (!listen) return;
  // Only `enabled` changes; host and port keep their defaults, and the users and files read above
  // stay in the Config.
  if (listen->empty()) {
    c.http.enabled = false;
    return;
  }
  HostPort hp = parseHostPort(*listen, c.http.port, true);
  in_addr ignored{};
  // Recognised by how parseHostPort's message begins, so the two texts must stay in step;
  // otherwise the general message is shown.
  if (hp.error.rfind("cannot be an IPv6 address", 0) == 0) hp.error = "cannot be an IPv6 address: the bridge listens on IPv4";
  if (!hp.error.empty()) r.fail(h->get("listen"), w + "listen", hp.error + ", not '" + escapeBytes(*listen, 64) + "'");
  // inet_pton takes only a dotted address, so a name such as "localhost" is refused. The binary
  // result is dropped; the text is what is kept.
  if (::inet_pton(AF_INET, hp.host.c_str(), &ignored) != 1)
    r.fail(h->get("listen"), w + "listen", "must be a dotted IPv4 address and a port (\"\" turns HTTP off), not '" + escapeBytes(*listen, 64) + "'");
  c.http.host = hp.host;
  c.http.port = hp.port;
}

// After [polling]: a device takes its interval and timeout unless it sets its own.
void readDevices(const Reader& r, const toml::table& root, Config& c) {
  if (const toml::node* d = root.get("device")) {
    if (!d->is_array_of_tables()) r.fail(d, "device", "must be [[device]] tables");
    // Holds the ids of this file's tables; addDevicesFile builds its own set from c.devices to go
    // on with the same rule.
    std::set<std::string> ids;
    std::size_t index = 0;
    for (const toml::node& n : *d->as_array()) {
      const toml::table& t = *n.as_table();
      const std::string w = "device[" + std::to_string(index++) + "].";
      r.onlyKeys(t, w, {"id", "name", "address", "interval_ms", "timeout_ms"});
      DeviceConfig dev;
      const auto id = r.string(t, "id", w);
      if (!id) r.fail(&n, w + "id", "is required");
      if (!isDeviceIdSyntax(*id)) r.fail(t.get("id"), w + "id", "must be letters, digits, _ or -, not '" + escapeBytes(*id, 64) + "'");
      if (isReservedId(*id))
        r.fail(t.get("id"), w + "id", "'" + *id + "' is a topic level the bridge uses for itself; choose another id");
      // insert() reports false when the id is already there, so the later of two equal ids is the
      // one named.
      if (!ids.insert(*id).second) r.fail(t.get("id"), w + "id", "'" + escapeBytes(*id, 64) + "' is used twice");
      dev.id = *id;
      dev.name = r.string(t, "name", w).value_or(*id);
      // value_or replaces only an absent name; one written as "" arrives here and is refused.
      if (dev.name.empty()) r.fail(t.get("name"), w + "name", "must not be empty (leave it out to use the id)");
      for (const char ch : dev.name)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
          r.fail(t.get("name"), w + "name", "must have no control characters");
      const auto address = r.string(t, "address", w);
      if (!address) r.fail(&n, w + "address", "is required");
      // dev.port still holds its default, 49153, which is handed in for an address without a port.
      const HostPort hp = parseHostPort(*address, dev.port);
      if (!hp.error.empty()) r.fail(t.get("address"), w + "address", hp.error + ", not '" + escapeBytes(*address, 64) + "'");
      dev.host = hp.host;
      dev.port = hp.port;
      // The [polling] values go in first and the device's own keys then overwrite them. These are
      // copies, so a later change to c.polling would not reach the device.
      dev.interval = c.polling.interval;
      dev.timeout = c.polling.timeout;
      if (const auto v = r.integer(t, "interval_ms", w, 10, 86400000)) dev.interval = std::chrono::milliseconds(*v);
      if (const auto v = r.integer(t, "timeout_ms", w, 10, 86400000)) dev.timeout = std::chrono::milliseconds(*v);
      c.devices.push_back(dev);
    }
  }
}

}  // namespace

// Touches no file: `name` only labels the messages, and the paths found are noted for loadConfig
// and checkFiles to open.
Config parseConfig(const std::string& text, const std::string& name) {
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    // Syntax errors get the same "FILE:LINE: " beginning as the checks' errors, but name no key.
    throw ConfigError(name + ":" + std::to_string(e.source().begin.line) + ": " + escapeBytes(e.description(), 256));
  }
  const Reader r(root, name);
  Config c;
  c.file = name;
  r.onlyKeys(root, "", {"mqtt", "homeassistant", "polling", "http", "sparkplug", "standby", "plant", "device"});
  if (const toml::table* p = r.table(root, "plant", "")) {
    r.onlyKeys(*p, "plant.", {"devices_file"});
    if (const auto f = r.string(*p, "devices_file", "plant.")) {
      if (f->empty()) r.fail(p->get("devices_file"), "plant.devices_file", "must name a file");
      // Only noted here; loadConfig resolves the path and reads the devices.
      c.devicesFile = *f;
    }
  }

  readMqtt(r, root, c);
  readHomeAssistant(r, root, c);
  readPolling(r, root, c);
  readHttp(r, root, c);
  readSparkplug(r, root, c);
  readStandby(r, root, c);
  readDevices(r, root, c);
  return c;
}

// The cast matters: std::isalnum is undefined for a negative char other than EOF, which a byte
// from 0x80 up would be where char is signed.
bool isDeviceIdSyntax(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (const char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// Compares exactly, so "bridge" is reserved and "Bridge" is not.
bool isReservedId(std::string_view s) {
  for (const char* reserved : kReservedIds)
    if (s == reserved) return true;
  return false;
}

void checkFiles(const Config& config) {
  for (const NamedFile& f : config.files) {
    // The path really used, which differs from the configured one when the credentials directory
    // supplies the file.
    const std::string at = credentialPath(f.path);
    // 13 is the length of "password_file". The suffix matches "mqtt.password_file" as well as
    // "http.user[0].password_file".
    const bool password = f.key.size() >= 13 && f.key.compare(f.key.size() - 13, 13, "password_file") == 0;
    try {
      openNamedFile(f.path);
      // A password file is read as the start reads it: small, and an HTTP
      // user's first line not empty (a login anybody passes is none).
      if (password) {
        std::string secret = readNamedFile(f.path);
        // "word\r\nnote" is cut to "word\r", then to "word"; without a newline the whole text is
        // the first line.
        secret = secret.substr(0, secret.find('\n'));
        if (!secret.empty() && secret.back() == '\r') secret.pop_back();
        // Only HTTP passwords must not be empty; an empty first line for the broker's login
        // passes. The throw is caught just below, where file, line and key are added.
        if (secret.empty() && f.key.rfind("http", 0) == 0) throw std::runtime_error(at + ": holds no password on its first line");
      }
    } catch (const std::runtime_error& e) {
      // The line names the configured path; one from the credentials
      // directory is named as well.
      std::string why = e.what();
      // Takes off a leading "PATH: ", as in "/etc/pw: cannot be read", where 7 + 2 characters go.
      // This needs the messages caught here to begin with that path; another beginning would lose
      // its first characters.
      if (at == f.path) why.erase(0, at.size() + 2);
      throw ConfigError(config.file + ":" + std::to_string(f.line) + ": " + f.key + ": " + why);
    }
  }
}

// Reports each failure to read a file as ConfigError, so that callers have one type to catch for
// them.
Config loadConfig(const std::string& path) {
  std::string text;
  try {
    text = readNamedFile(path, 64 << 20);
  } catch (const std::runtime_error& e) {
    throw ConfigError(e.what());
  }
  Config c = parseConfig(text, path);
  // Comes before the devices file, so an unreadable password or certificate is reported ahead of a
  // mistake in the device list.
  checkFiles(c);
  if (!c.devicesFile.empty()) {
    // Beside the configuration file when not absolute.
    const auto slash = path.rfind('/');
    // With the configuration at "/etc/ostrak/bridge.toml", "hall.txt" becomes
    // "/etc/ostrak/hall.txt": the last slash is at 11, so 12 characters are kept. A configuration
    // path without a slash leaves the name as it is, relative to the working directory.
    c.devicesPath = c.devicesFile[0] == '/' || slash == std::string::npos ? c.devicesFile
                                                                           : path.substr(0, slash + 1) + c.devicesFile;
    std::string devices;
    try {
      devices = readNamedFile(c.devicesPath, 64 << 20);
    } catch (const std::runtime_error& e) {
      throw ConfigError(path + ": plant.devices_file: " + e.what());
    }
    addDevicesFile(c, devices, c.devicesPath);
  }
  return c;
}

// Appends to c.devices as it goes, so after a throw `c` holds the devices of the lines before the
// bad one and should be discarded. [polling] must have been read already.
void addDevicesFile(Config& c, const std::string& text, const std::string& name) {
  std::set<std::string> ids;
  // Starting with the configuration's own ids makes a clash between the two files an error as
  // well.
  for (const DeviceConfig& d : c.devices) ids.insert(d.id);
  // '\r' is taken off at the end only, which is where files with CRLF line ends have it.
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  std::size_t line = 0, from = 0;
  while (from < text.size()) {
    // Counted before blank and comment lines are skipped, so the number in a message is the one an
    // editor shows.
    ++line;
    const auto end = text.find('\n', from);
    // A view into `text`; what a device keeps is copied into strings below.
    std::string_view whole = std::string_view(text).substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? text.size() : end + 1;
    whole = trim(whole.substr(0, whole.find('#')));  // '#' to the line's end, as the tool's device file
    if (whole.empty()) continue;
    const auto fail = [&](const std::string& what) {
      throw ConfigError(name + ":" + std::to_string(line) + ": " + what);
    };
    std::vector<std::string_view> fields;
    // "press-1, p1, , 500" gives "press-1", "p1", "" and "500": the empty third field makes the
    // name fall back to the id, p1. There is at least one field, though it is empty when the line
    // begins with a comma.
    for (std::size_t at = 0;;) {
      const auto comma = whole.find(',', at);
      fields.push_back(trim(whole.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    if (fields.size() > 4) fail("more than ADDRESS, ID, NAME and INTERVAL_MS (a name has no comma)");
    DeviceConfig dev;
    const std::string address(fields[0]);
    const HostPort hp = parseHostPort(address, dev.port);
    if (!hp.error.empty()) fail("address: " + hp.error + ", not '" + escapeBytes(address, 64) + "'");
    dev.host = hp.host;
    dev.port = hp.port;
    std::string id = fields.size() > 1 ? std::string(fields[1]) : "";
    // The port is part of it: "press-1:49153" becomes "press_1_49153". Different addresses can
    // still meet in one id, such as "press-1" and "press_1"; the second is then refused as used
    // twice and needs an id of its own.
    if (id.empty())
      for (const char ch : address) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    if (!isDeviceIdSyntax(id)) fail("id: must be letters, digits, _ or -, not '" + escapeBytes(id, 64) + "'");
    if (isReservedId(id)) fail("id: '" + id + "' is a topic level the bridge uses for itself; choose another id");
    if (!ids.insert(id).second) fail("id: '" + escapeBytes(id, 64) + "' is used twice");
    dev.id = id;
    dev.name = fields.size() > 2 && !fields[2].empty() ? std::string(fields[2]) : id;
    for (const char ch : dev.name)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) fail("name: must have no control characters");
    dev.interval = c.polling.interval;
    dev.timeout = c.polling.timeout;
    if (fields.size() > 3 && !fields[3].empty()) {
      long long v = 0;
      const auto [p, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), v);
      // Comparing the end pointer refuses trailing text: for "500ms" the number is read, but the
      // parse stops after three characters. `ec` catches a field that is no number or is too large
      // for long long.
      if (ec != std::errc() || p != fields[3].data() + fields[3].size() || v < 10 || v > 86400000)
        fail("interval_ms: must be 10 to 86400000, not '" + escapeBytes(fields[3], 32) + "'");
      dev.interval = std::chrono::milliseconds(v);
    }
    c.devices.push_back(dev);
    // Counts only devices added here, so the file's devices are the last devicesFromFile entries
    // of c.devices.
    ++c.devicesFromFile;
  }
}

// Must name the same settings that reloadable() holds back: a key missing here would be ignored by
// a reload without a word. Left out on purpose are those a reload applies, such as link_topic, the
// HTTP users and the devices.
std::vector<std::string> keysForTheNextStart(const Config& running, const Config& next) {
  std::vector<std::string> keys;
  const MqttConfig &a = running.mqtt, &b = next.mqtt;
  const auto differ = [&](bool changed, const char* key) {
    if (changed) keys.emplace_back(key);
  };
  // Three fields, one name: all of them come from the single "server" URL.
  differ(a.tls != b.tls || a.host != b.host || a.port != b.port, "mqtt.server");
  differ(a.clientId != b.clientId, "mqtt.client_id");
  differ(a.baseTopic != b.baseTopic, "mqtt.base_topic");
  differ(a.username != b.username, "mqtt.username");
  // Compares paths only; new contents in the same file are not seen here.
  differ(a.passwordFile != b.passwordFile, "mqtt.password_file");
  differ(a.caFile != b.caFile, "mqtt.ca_file");
  differ(a.certFile != b.certFile, "mqtt.cert_file");
  differ(a.keyFile != b.keyFile, "mqtt.key_file");
  differ(a.keepaliveS != b.keepaliveS, "mqtt.keepalive_s");
  const HttpConfig &h = running.http, &i = next.http;
  differ(h.enabled != i.enabled || h.host != i.host || h.port != i.port, "http.listen");
  differ(h.certFile != i.certFile, "http.cert_file");
  differ(h.keyFile != i.keyFile, "http.key_file");
  // These sections are compared whole, so a change to one of their keys holds back the entire
  // section.
  differ(running.sparkplug != next.sparkplug, "sparkplug");
  differ(running.standby != next.standby, "standby");
  return keys;
}

// Works on its own copy of `next`. Comparing `running` with the result through keysForTheNextStart
// gives an empty list; everything not overwritten here, devices and files included, is the new
// configuration's.
Config reloadable(const Config& running, Config next) {
  // Saved first, because the next line replaces the whole section and link_topic is the one key of
  // it that a reload may change.
  const auto link = next.mqtt.linkTopic;
  next.mqtt = running.mqtt;
  next.mqtt.linkTopic = link;
  next.http.enabled = running.http.enabled;
  next.http.host = running.http.host;
  next.http.port = running.http.port;
  next.http.certFile = running.http.certFile;
  next.http.keyFile = running.http.keyFile;
  next.sparkplug = running.sparkplug;
  next.standby = running.standby;
  return next;
}

std::vector<std::string> configWarnings(const Config& c) {
  std::vector<std::string> out;
  if (c.devices.empty()) out.push_back("no devices: the bridge would run and poll nothing (add [[device]] tables)");
  // A tick ends when every read is answered or timed out, and the next one
  // starts at the next beat after that: with a timeout not below the
  // interval, a device that does not answer is asked less often than its
  // interval, and found offline later.
  const auto slow = [](const std::chrono::milliseconds timeout, const std::chrono::milliseconds interval) {
    return "timeout (" + std::to_string(timeout.count()) + " ms) is not below its interval (" +
           std::to_string(interval.count()) + " ms): a device that does not answer is asked less often than that, "
           "and is found offline only after its misses' timeouts";
  };
  const PollingConfig& p = c.polling;
  bool byPolling = false;
  std::map<std::pair<std::string, std::uint16_t>, std::string> at;
  for (const DeviceConfig& d : c.devices) {
    // emplace leaves an existing entry alone, so a third device at one address is also reported
    // against the first. Hosts are compared as text: a name and the number it stands for do not
    // match.
    const auto [it, fresh] = at.emplace(std::make_pair(d.host, d.port), d.id);
    if (!fresh)
      out.push_back("devices " + it->second + " and " + d.id + " have one address, " + d.host + ":" +
                    std::to_string(d.port) + ": one device polled twice, or a typing error");
    // Equal counts as slow: with the defaults, 1000 ms and 1000 ms, a device falls through to the
    // warning.
    if (d.timeout < d.interval) continue;
    // Devices with [polling]'s own values share one line after the loop, so that a long list does
    // not repeat it for each. The values are compared, not where they came from.
    if (d.timeout == p.timeout && d.interval == p.interval)
      byPolling = true;
    else
      out.push_back("device " + d.id + ": its " + slow(d.timeout, d.interval));
  }
  if (byPolling) out.push_back("[polling]: its " + slow(p.timeout, p.interval) + " (set timeout_ms below interval_ms)");
  return out;
}

// Ends its lines itself, so the caller prints the text as it is; "no devices" is a second line.
std::string describePolling(const Config& c) {
  const PollingConfig& p = c.polling;
  return "polling every " + std::to_string(p.interval.count()) + " ms, a miss after " + std::to_string(p.timeout.count()) +
         " ms, offline after " + std::to_string(p.offlineAfter) + " misses, counters at most every " +
         std::to_string(p.counterInterval.count()) + " ms\n" + (c.devices.empty() ? "no devices\n" : "");
}

// A device p1 without a name, polled every 500 ms, reads: device p1 "p1" at press-1:49153, polled
// every 500 ms, a miss after 1000 ms.
std::string describeDevice(const DeviceConfig& d) {
  return "device " + d.id + " \"" + d.name + "\" at " + d.host + ":" + std::to_string(d.port) + ", polled every " +
         std::to_string(d.interval.count()) + " ms, a miss after " + std::to_string(d.timeout.count()) + " ms\n";
}

}  // namespace ostrak::bridge
