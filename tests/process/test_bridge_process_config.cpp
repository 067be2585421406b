// The bridge as a process with its configuration: --check, --version, and
// the secrets it reads as the service would.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "bridge_process.h"

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(BridgeProcess, CheckNamesTheLineAndKeyOfABadFileAndPrintsAGoodOne) {
  // Every case of a bad file is in the configuration's own tests; here,
  // that the program says it as they do, on stderr, with exit code 2.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[polling]\nintervall_ms = 100\n", ":2: polling.intervall_ms: unknown key"},
      {"[mqtt\n", ":1: "},
      {"[mqtt]\nusername = \"u\"\npassword_file = \"/dev/null\"\n", ":3: mqtt.password_file: cannot be read: not a regular file"},
      {"[[device]]\nid = \"a\\u001b[2J\"\naddress = \"x\"\n", ":2: device[0].id: must be letters, digits, _ or -, not 'a\\x1b[2J'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string dir = tempDir(), file = dir + "/bad.toml";
    write(file, c.text);
    Process p(OSTRAK_BRIDGE_PATH, {"--config", file, "--check"}, {{}, false, false});
    std::string out, err;
    const int code = finish(p, out, err);
    EXPECT_EQ(code, 2) << err << out;
    EXPECT_EQ(err.rfind("ostrak-bridge: " + file + std::string(c.message), 0), 0u) << err;
  }
  {
    Process v(OSTRAK_BRIDGE_PATH, {"--version"}, {{}, false, false});
    std::string out, err;
    EXPECT_EQ(finish(v, out, err), 0);
    EXPECT_EQ(out, "ostrak-bridge " OSTRAK_VERSION "\n");
  }
  // A good file: what it would use, exit 0.
  const std::string dir = tempDir(), file = dir + "/good.toml";
  // One device at [polling]'s interval, one at its own.
  write(file, config(1883, {{"press01", 49153}}, "", "ostrak", "127.0.0.1:9999") + "[[device]]\nid = \"slow\"\naddress = \"127.0.0.1:49154\"\ninterval_ms = 5000\n");
  Process p(OSTRAK_BRIDGE_PATH, {"--config", file, "--check"}, {{}, false, false});
  std::string out, err;
  const int code = finish(p, out, err);
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find("device press01 \"Device press01\" at 127.0.0.1:49153, polled every 100 ms, a miss after 200 ms"),
            std::string::npos) << out;
  EXPECT_NE(out.find("device slow \"slow\" at 127.0.0.1:49154, polled every 5000 ms, a miss after 200 ms"),
            std::string::npos) << out;
  EXPECT_NE(out.find("HTTP on http://127.0.0.1:9999/ (the status page, /login, /metrics, /healthz, /readyz, /api/v1/devices, "
                     "/api/v1/events), commands off, reading open"),
            std::string::npos) << out;
  EXPECT_NE(out.find("ostrak/press01/output/0-1/set, ostrak/press01/counter/0-11/clear, ostrak/press01/counters/clear, "
                     "ostrak/press01/get"), std::string::npos) << out;
  // Its timeout (200 ms) not below its interval (100 ms), the one warning.
  EXPECT_EQ(out.find("warning:"), out.find("warning: [polling]: its timeout (200 ms) is not below its interval")) << out;
  EXPECT_EQ(out.find("warning:", out.find("warning:") + 1), std::string::npos) << out;
  // One of a standby pair, warm or cold.
  for (const bool warm : {true, false}) {
    write(file, config(1883, {}) + "[standby]\ngroup = \"g\"\ninstance = \"a\"\nwarm = " + (warm ? "true" : "false") + "\n");
    Process sb(OSTRAK_BRIDGE_PATH, {"--config", file, "--check"}, {{}, false, false});
    std::string sbOut, sbErr;
    EXPECT_EQ(finish(sb, sbOut, sbErr), 0) << sbErr;
    EXPECT_NE(sbOut.find(warm ? "standby: instance a of group g, priority 100, preempt off, warm (as the standby: device "
                                "connections open, read only, nothing published)"
                              : "standby: instance a of group g, priority 100, preempt off, cold (as the standby: no "
                                "device connection)"),
              std::string::npos)
        << sbOut;
    // The client id the broker sees: the instance's.
    EXPECT_NE(sbOut.find("as client bridge-ostrak-a, base topic"), std::string::npos) << sbOut;
  }
  // A file that is allowed but most likely not meant: warnings, exit 0.
  write(file, config(1883, {}) + "[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"e\"\n");
  Process w(OSTRAK_BRIDGE_PATH, {"--config", file, "--check"}, {{}, false, false});
  out.clear();
  EXPECT_EQ(finish(w, out, err), 0) << err;
  EXPECT_NE(out.find("\nwarning: no devices: the bridge would run and poll nothing"), std::string::npos) << out;
  EXPECT_NE(out.find("Sparkplug B edge node g/e as client bridge-ostrak-spb"), std::string::npos) << out;
}

// Runs `--check` as an unprivileged user where the tests run as root (as
// the packaged service runs as a user of its own), else as ourselves.
static int checkAsService(const std::string& file, std::string& out, std::string& err,
                          std::map<std::string, std::string> env = {}) {
  std::vector<std::string> args{OSTRAK_BRIDGE_PATH, "--config", file, "--check"};
  std::string path = OSTRAK_BRIDGE_PATH;
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    path = "/usr/bin/setpriv";
  } else {
    args.erase(args.begin());
  }
  Process p(path, args, {std::move(env), false, false});
  return finish(p, out, err);
}

TEST(BridgeProcess, ARootOnlySecretIsRefusedByCheckAndReadFromTheCredentialsDirectory) {
  const std::string dir = tempDir();
  write(dir + "/mqtt-password", "secret\n", 0600);  // root-only, as an operator is told to make it
  const std::string file = dir + "/bridge.toml";
  write(file, "[mqtt]\nusername = \"bridge\"\npassword_file = \"" + dir + "/mqtt-password\"\n", 0644);
  if (::geteuid() != 0) ::chmod((dir + "/mqtt-password").c_str(), 0);
  std::string out, err;
  EXPECT_EQ(checkAsService(file, out, err), 2) << out << err;
  EXPECT_EQ(err.rfind("ostrak-bridge: " + file + ":3: mqtt.password_file: cannot be read: Permission denied", 0), 0u) << err;
  EXPECT_NE(err.find("LoadCredential="), std::string::npos) << err;
  // Handed over by systemd (LoadCredential=mqtt-password:...): the copy in
  // the credentials directory is the one read.
  ::mkdir((dir + "/credentials").c_str(), 0755);
  write(dir + "/credentials/mqtt-password", "secret\n", 0644);
  out.clear();
  err.clear();
  EXPECT_EQ(checkAsService(file, out, err, {{"CREDENTIALS_DIRECTORY", dir + "/credentials"}}), 0) << out << err;
  // A root-only client key: named by its key, before any TLS set-up.
  write(dir + "/ca.pem", "x", 0644);
  write(dir + "/client.pem", "x", 0644);
  write(dir + "/client.key", "x", 0600);
  if (::geteuid() != 0) ::chmod((dir + "/client.key").c_str(), 0);
  write(file,
        "[mqtt]\nserver = \"mqtts://127.0.0.1\"\nca_file = \"" + dir + "/ca.pem\"\ncert_file = \"" + dir +
            "/client.pem\"\nkey_file = \"" + dir + "/client.key\"\n",
        0644);
  out.clear();
  err.clear();
  EXPECT_EQ(checkAsService(file, out, err), 2) << out << err;
  EXPECT_EQ(err.rfind("ostrak-bridge: " + file + ":5: mqtt.key_file: cannot be read: Permission denied", 0), 0u) << err;
}

TEST(BridgeProcess, APasswordAndACertificateAreChecked) {
  const std::string dir = tempDir();
  // Password: right and wrong.
  ASSERT_EQ(sh("mosquitto_passwd -b -c " + dir + "/passwd bridge right-password >/dev/null 2>&1"), 0);
  ::chmod((dir + "/passwd").c_str(), 0644);  // hashed; the broker reads it as its own user
  SimProcess sim;
  {
    Broker broker("allow_anonymous false\npassword_file " + dir + "/passwd\n");
    // The watcher logs in too.
    ASSERT_EQ(sh("mosquitto_passwd -b " + dir + "/passwd watcher w >/dev/null 2>&1"), 0);
    write(dir + "/right", "right-password\n");
    write(dir + "/wrong", "wrong-password\n");
    for (const char* which : {"right", "wrong"}) {
      SCOPED_TRACE(which);
      BridgeProcess bridge(config(broker.port(), {{"dev0", sim.port()}},
                                  "username = \"bridge\"\npassword_file = \"" + dir + "/" + which + "\"\n"));
      std::this_thread::sleep_for(3500ms);
      const std::string log = bridge.log();
      if (std::string(which) == "right") {
        EXPECT_NE(log.find("connected to the broker"), std::string::npos) << log;
      } else {
        // One clear line, and the back-off rather than a tight loop.
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = log.find("refused the connection", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_EQ(log.find("connected to the broker"), std::string::npos) << log;
      }
      EXPECT_EQ(log.find("right-password"), std::string::npos);
      EXPECT_EQ(log.find("wrong-password"), std::string::npos);
    }
    // From the credentials directory when it holds the file's base name.
    ::mkdir((dir + "/credentials").c_str(), 0755);
    write(dir + "/credentials/mqtt-password", "right-password\n");
    {
      BridgeProcess bridge(config(broker.port(), {{"dev0", sim.port()}},
                                  "username = \"bridge\"\npassword_file = \"/etc/ostrak/mqtt-password\"\n"),
                           {{"CREDENTIALS_DIRECTORY", dir + "/credentials"}});
      std::this_thread::sleep_for(2500ms);
      EXPECT_NE(bridge.log().find("connected to the broker"), std::string::npos) << bridge.log();
      EXPECT_EQ(bridge.log().find("can be read by others"), std::string::npos) << bridge.log();
    }
    // A password file others may read is named.
    write(dir + "/open", "right-password\n", 0644);
    BridgeProcess open(config(broker.port(), {{"dev0", sim.port()}}, "username = \"bridge\"\npassword_file = \"" + dir + "/open\"\n"));
    std::this_thread::sleep_for(800ms);
    EXPECT_NE(open.log().find("can be read by others"), std::string::npos) << open.log();
    EXPECT_NE(open.log().find("LoadCredential=open:" + dir + "/open"), std::string::npos) << open.log();
  }
  // TLS: a CA and a broker certificate made here; the right CA and a wrong one.
  const std::string ssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj ";
  ASSERT_EQ(sh(ssl + "/CN=test-ca -keyout " + dir + "/ca.key -out " + dir + "/ca.pem >/dev/null 2>&1"), 0);
  ASSERT_EQ(sh(ssl + "/CN=other-ca -keyout " + dir + "/other.key -out " + dir + "/other.pem >/dev/null 2>&1"), 0);
  ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + dir + "/server.key -out " + dir +
               "/server.csr >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > " + dir +
               "/ext && openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
               "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/ext -out " + dir + "/server.pem >/dev/null 2>&1"),
            0);
  ::chmod((dir + "/server.key").c_str(), 0644);
  // A CA file as large as a system bundle: text around the certificate is
  // ignored by the reader, and the bridge does not refuse the size.
  ASSERT_EQ(sh("cp " + dir + "/ca.pem " + dir + "/big.pem && for i in $(seq 2000); do echo 'filler line of a large CA bundle'; done >> " +
               dir + "/big.pem"),
            0);
  const std::uint16_t plain = freePort(), secure = freePort();
  Broker broker("listener " + std::to_string(secure) + " 127.0.0.1\ncafile " + dir + "/ca.pem\ncertfile " + dir +
                    "/server.pem\nkeyfile " + dir + "/server.key\n",
                plain);
  for (int i = 0; i < 100 && !listening(secure); ++i) std::this_thread::sleep_for(50ms);
  Watcher w(plain);
  for (const char* ca : {"big", "other"}) {
    SCOPED_TRACE(ca);
    const std::string base = std::string("tls_") + ca;
    std::string t = config(secure, {{"dev0", sim.port()}}, "ca_file = \"" + dir + "/" + ca + ".pem\"\n", base);
    t.replace(t.find("mqtt://"), 7, "mqtts://");
    BridgeProcess bridge(t);
    const bool online = w.waitFor(base + "/bridge/state", "online", 4s);
    if (std::string(ca) == "big") {
      EXPECT_TRUE(online) << bridge.log();
    } else {
      EXPECT_FALSE(online);
      EXPECT_NE(bridge.log().find("cannot reach the broker"), std::string::npos) << bridge.log();
      EXPECT_NE(bridge.log().find("TLS failed"), std::string::npos) << bridge.log();
    }
  }
}


TEST(BridgeProcess, ASecondBridgeOnAnHttpAddressInUseSaysWhatToChange) {
  // Something else on the port (the first bridge of the standby guide's recipe).
  const net::Socket taken = net::openListener(test::loopback(), 4);
  const auto port = ntohs(net::localAddress(taken).sin_port);
  const std::string dir = tempDir(), file = dir + "/second.toml";
  write(file, config(1, {{"dev0", 1}}, "", "ostrak", "127.0.0.1:" + std::to_string(port)));
  Process p(OSTRAK_BRIDGE_PATH, {"--config", file}, {{}, false, false});
  std::string out, err;
  EXPECT_EQ(finish(p, out, err), 1);
  EXPECT_NE(err.find("cannot start: HTTP: 127.0.0.1:" + std::to_string(port) +
                     " is in use (another bridge, or another program): set [http] listen to another address, or to "
                     "an empty string to turn HTTP off"),
            std::string::npos)
      << err;
  net::close(taken);
}

// Socket activation (a unit's .socket, systemd's convention): the listener
// comes as descriptor 3 with LISTEN_FDS and LISTEN_PID, and a client that
// connected before the bridge ran is answered by it. One on another
// address than [http] listen is closed, and the bridge listens on its own.
TEST(BridgeProcess, TakesTheListenerASocketUnitHandsItOnItsAddress) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the configured address" : "another address");
    const net::Socket handed = net::openListener(test::loopback(), 16);
    const auto port = ntohs(net::localAddress(handed).sin_port);
    const net::Socket client = net::openStream();
    ASSERT_TRUE(net::connect(client, test::loopback(port)) == 0 || net::waitConnected(client, 2000) > 0);
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const std::string dir = tempDir(), file = dir + "/bridge.toml";
    write(file, config(1, {}, "", "ostrak", same ? "127.0.0.1:" + std::to_string(port) : "127.0.0.2:0"));
    // As systemd starts a service: LISTEN_PID is the service's own pid.
    Process p("/bin/sh", {"-c", "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" --config \"$1\"", OSTRAK_BRIDGE_PATH, file},
              {{}, false, false, handed});
    net::close(handed);
    std::string out, err, answer;
    for (int i = 0; i < 200 && err.find("running: ") == std::string::npos; ++i) p.read(out, err, 50ms);
    char buf[512];
    while (net::pollOne(client, POLLIN, 5000) > 0) {  // the answer, then its end (or the socket closed unanswered)
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    if (same) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer << err;
      EXPECT_NE(err.find("HTTP on http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos) << err;
    } else {
      EXPECT_EQ(answer, "") << "closed, not answered: " << answer;
      EXPECT_EQ(err.find("HTTP on http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos) << err;
      EXPECT_NE(err.find("HTTP on http://127.0.0.2:"), std::string::npos) << err;
    }
    net::close(client);
    p.signal(SIGTERM);
    EXPECT_EQ(finish(p, out, err), 0) << err;
  }
}

// The log outside the journal: each line after its time (RFC 3339, UTC,
// milliseconds); to the journal (systemd's JOURNAL_STREAM names stderr):
// each line after its syslog priority, journald keeping the time.
TEST(BridgeProcess, ALogLineCarriesItsTimeOrItsPriorityForTheJournal) {
  const std::string dir = tempDir(), file = dir + "/bridge.toml";
  write(file, config(1, {}));
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "a terminal or a file");
    // The variable names the stream the program's stderr is (as systemd
    // sets it), or another one (as a child that inherited it would see).
    const std::string command = std::string(journal ? "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) "
                                                    : "JOURNAL_STREAM=1:1 ") +
                                "exec " OSTRAK_BRIDGE_PATH " --config " + file;
    Process p("/bin/sh", {"-c", command}, {{}, false, false});
    std::string out, err;
    for (int i = 0; i < 100 && err.find("running: ") == std::string::npos; ++i) p.read(out, err, 50ms);
    p.signal(SIGTERM);
    finish(p, out, err);
    std::istringstream lines(err);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      if (journal)
        EXPECT_TRUE(std::regex_match(line, std::regex("<[3-6]>ostrak-bridge: .*"))) << line;
      else
        EXPECT_TRUE(std::regex_match(line, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z "
                                                      "ostrak-bridge: .*")))
            << line;
    }
    EXPECT_GE(n, 2) << err;
    EXPECT_NE(err.find(journal ? "<6>ostrak-bridge: running: " : "Z ostrak-bridge: running: "), std::string::npos) << err;
  }
}

// Sparkplug's state directory: one others can write to is refused, by
// --check as by the start; in the bridge's own one, a link planted where the
// next value is written is replaced, never written through.
TEST(BridgeProcess, AStateDirectoryOthersCanWriteIsRefusedAndALinkInItIsNotFollowed) {
  Broker broker;
  const std::string dir = tempDir(), file = dir + "/bridge.toml", state = tempDir(), victim = tempDir() + "/victim";
  write(file, config(broker.port(), {}) + "[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"e\"\n");
  ::chmod(state.c_str(), 01777);
  for (const bool check : {true, false}) {
    std::vector<std::string> args{"--config", file, "--state-dir", state};
    if (check) args.push_back("--check");
    Process p(OSTRAK_BRIDGE_PATH, args, {{}, false, false});
    std::string out, err;
    EXPECT_EQ(finish(p, out, err), 1) << err;
    EXPECT_EQ(err, "ostrak-bridge: cannot start: the state directory " + state +
                       " can be written by others (mode 1777): make it this user's alone (chmod 700), or name another "
                       "with --state-dir\n");
  }
  ::chmod(state.c_str(), 0700);
  write(victim, "keep\n", 0644);
  // Links at the file's name and at the old temporary name.
  ASSERT_EQ(::symlink(victim.c_str(), (state + "/sparkplug-bdseq").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (state + "/sparkplug-bdseq.new").c_str()), 0);
  Process p(OSTRAK_BRIDGE_PATH, {"--config", file, "--state-dir", state}, {{}, false, false});
  std::string out, err;
  for (int i = 0; i < 200 && err.find("Sparkplug: connected") == std::string::npos; ++i) p.read(out, err, 50ms);
  EXPECT_NE(err.find("Too many levels of symbolic links; bdSeq starts at 0"), std::string::npos) << err;
  p.signal(SIGTERM);
  EXPECT_EQ(finish(p, out, err), 0) << err;
  EXPECT_EQ(readText(victim), "keep\n");
  struct stat st {};
  ASSERT_EQ(::lstat((state + "/sparkplug-bdseq").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was not replaced by the file";
  EXPECT_EQ(readText(state + "/sparkplug-bdseq"), "1\n");
}

// A plant's devices from a file beside the configuration: --check counts
// them, the bridge polls them, and a reload (SIGHUP) reads the file again.
TEST(BridgeProcess, DevicesFromAFileAreCheckedPolledAndReadAgainOnAReload) {
  Plant p(3, false, "", "", true);
  const std::string dir = tempDir(), file = dir + "/bridge.toml", devices = dir + "/devices.csv";
  write(devices, "# hall 1: address, id, name\n127.0.0.1:" + std::to_string(p.ports[0]) + ", press01, Press 01\n127.0.0.1:" +
                     std::to_string(p.ports[1]) + "\n", 0644);
  write(file, config(p.broker.port(), {}, "", "ostrak", "127.0.0.1:0") + "[plant]\ndevices_file = \"devices.csv\"\n");
  {
    Process check(OSTRAK_BRIDGE_PATH, {"--config", file, "--check"}, {{}, false, false});
    std::string out, err;
    EXPECT_EQ(finish(check, out, err), 0) << err;
    EXPECT_NE(out.find("devices file " + devices + ": 2 devices (beside 0 [[device]] tables)"), std::string::npos) << out;
    EXPECT_NE(out.find("device press01 \"Press 01\" at 127.0.0.1:" + std::to_string(p.ports[0])), std::string::npos) << out;
  }
  Process bridge(OSTRAK_BRIDGE_PATH, {"--config", file}, {{}, false, false});
  std::string out, err;
  std::uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    bridge.read(out, err, 50ms);
    if (const auto at = err.find("HTTP on http://127.0.0.1:"); at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(err.substr(at + 25)));
  }
  ASSERT_NE(port, 0) << err;
  const auto online = [&](std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      const Json j = Json::parse(http(port, "GET", "/api/v1/devices").body, nullptr, false);
      std::size_t up = 0;
      if (j.is_object() && j.contains("devices"))
        for (const auto& d : j["devices"]) up += d.value("online", false);
      else if (j.is_array())
        for (const auto& d : j) up += d.value("online", false);
      if (up == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(online(2));
  write(devices, readText(devices) + "127.0.0.1:" + std::to_string(p.ports[2]) + ", dev3\n", 0644);
  ASSERT_TRUE(bridge.signal(SIGHUP));
  EXPECT_TRUE(online(3)) << err;
  EXPECT_EQ(http(port, "GET", "/api/v1/devices/dev3").status, 200);
  bridge.signal(SIGTERM);
  finish(bridge, out, err);
}
