// The bridge's HTTP side against clients that misbehave, as real clients on
// loopback: connections that fill every slot and go, slow and stuck
// clients, bad framing, foreign host names, login guessing. Polling goes on
// at full rate through each: no device misses a tick.
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "bridge_process.h"

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A plant of `n` devices with HTTP on a free port; patient ticks, so that a
// miss means a held-up loop, not a busy machine.
struct HttpPlant {
  Plant p;
  std::uint16_t port = 0;
  explicit HttpPlant(int n, const std::string& extraHttp = "") : p(n, false, "", "", true) {
    std::string toml = config(p.broker.port(), p.devices(), "", "ostrak", "127.0.0.1:0", extraHttp);
    toml.replace(toml.find("interval_ms = 100\ntimeout_ms = 200"), 34, "interval_ms = 300\ntimeout_ms = 3000");
    p.bridge = std::make_unique<BridgeProcess>(toml);
    port = p.onlineWithHttp();
  }
  std::string scrape() { return http(port, "GET", "/metrics").body; }
  // No device missed a tick.
  void pollingWentOn() {
    const std::string m = scrape();
    ASSERT_FALSE(m.empty());
    for (std::size_t i = 0; i < p.ports.size(); ++i)
      EXPECT_EQ(metric(m, "ostrak_device_poll_misses_total{device=\"dev" + std::to_string(i) + "\"}"), 0) << i;
  }
};

// A raw connection from a chosen loopback address.
struct Raw {
  int fd = -1;
  // wait = false: the connection is left to complete on its own (a server
  // that takes no more leaves it in its queue).
  explicit Raw(std::uint16_t port, const std::string& from = "127.0.0.1", bool wait = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && (wait || errno != EINPROGRESS)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool send(const std::string& bytes) { return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // What came until it holds `mark` (or the server closed, or `limit`).
  std::string readUntil(const std::string& mark, std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(mark) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Everything until the server closes the connection, or `limit`.
  std::string readToEnd(std::chrono::milliseconds limit = 5s, bool* closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }
};

// Whether `reply` is whole HTTP messages, each framed by its Content-Length
// (or chunked), with nothing after the last; their status codes.
std::vector<int> messages(std::string reply) {
  std::vector<int> codes;
  while (!reply.empty()) {
    const auto head = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.", 0) != 0 || head == std::string::npos) return codes.push_back(-1), codes;
    codes.push_back(std::stoi(reply.substr(9, 3)));
    const std::string headers = reply.substr(0, head);
    reply.erase(0, head + 4);
    const auto cl = headers.find("Content-Length: ");
    if (cl != std::string::npos) {
      const std::size_t n = std::stoul(headers.substr(cl + 16));
      if (reply.size() < n) return codes.push_back(-1), codes;
      reply.erase(0, n);
    } else if (headers.find("Transfer-Encoding: chunked") != std::string::npos) {
      const auto end = reply.find("0\r\n\r\n");
      if (end == std::string::npos) return codes.push_back(-1), codes;
      reply.erase(0, end + 5);
    }
  }
  return codes;
}

// Every answer of the scrape's ostrak_http_requests_total, summed.
double answers(const std::string& scrape) {
  double sum = 0;
  for (std::size_t at = scrape.find("\nostrak_http_requests_total{"); at != std::string::npos;
       at = scrape.find("\nostrak_http_requests_total{", at + 1))
    sum += std::stod(scrape.substr(scrape.find(' ', scrape.find('}', at)) + 1));
  return sum;
}

void raiseOpenFiles() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

TEST(HttpAbuse, TheServerAcceptsAgainWheneverSlotsComeFree) {
  raiseOpenFiles();
  HttpPlant h(20);
  ASSERT_NE(h.port, 0) << h.p.bridge->log();
  // 64 held and closed, three times; then more than the server takes at
  // once (1,100 from 20 addresses: near every address's share, and past the
  // limit of all), three times. After each, a request is answered.
  for (const int n : {64, 64, 64, 1100, 1100, 1100}) {
    SCOPED_TRACE(n);
    {
      std::vector<std::unique_ptr<Raw>> held;
      for (int i = 0; i < n; ++i)
        held.push_back(std::make_unique<Raw>(h.port, "127.0.0." + std::to_string(10 + i % 20), false));
      std::this_thread::sleep_for(300ms);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http(h.port, "GET", "/healthz").status, 200) << h.p.bridge->log();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("  after %d connections held and closed: /healthz in %.0f ms\n", n,
                std::chrono::duration<double, std::milli>(took).count());
  }
  h.pollingWentOn();
}

TEST(HttpAbuse, SlowAndEndlessRequestsLoseTheirSlotAtADeadline) {
  HttpPlant h(10);
  ASSERT_NE(h.port, 0) << h.p.bridge->log();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  // A header byte every 2 s; a chunked body that never ends; a connection
  // that says nothing; a sized body that stops halfway.
  Raw trickle(h.port), chunks(h.port), silent(h.port), half(h.port);
  ASSERT_TRUE(chunks.send("POST /api/v1/devices/dev0/counters/clear HTTP/1.1\r\n" + host +
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"));
  ASSERT_TRUE(half.send("POST /api/v1/devices/dev0/counters/clear HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{"));
  const std::string request = "GET /metrics HTTP/1.1\r\n" + host + "X-Slow: ";
  const auto start = std::chrono::steady_clock::now();
  bool trickleClosed = false;
  std::string trickleReply;
  for (std::size_t i = 0; i < request.size() && !trickleClosed; ++i) {
    if (!trickle.send(request.substr(i, 1))) break;
    trickleReply += trickle.readToEnd(2s, &trickleClosed);
  }
  const double trickleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(trickleClosed);
  EXPECT_LT(trickleSeconds, 14) << "a byte every 2 s kept the connection";
  EXPECT_EQ(messages(trickleReply), std::vector<int>{408}) << trickleReply;
  // The others went with theirs.
  for (Raw* r : {&chunks, &half, &silent}) {
    bool closed = false;
    const std::string reply = r->readToEnd(5s, &closed);
    EXPECT_TRUE(closed) << reply;
    if (r == &silent) EXPECT_EQ(reply, "");  // nothing asked, nothing said
    else EXPECT_EQ(messages(reply), std::vector<int>{408}) << reply;
  }
  // A chunked body past 4 KiB is refused as it comes.
  Raw big(h.port);
  ASSERT_TRUE(big.send("POST /api/v1/devices/dev0/counters/clear HTTP/1.1\r\n" + host +
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(5000, 'x')));
  EXPECT_EQ(messages(big.readToEnd(3s)), std::vector<int>{413});
  h.pollingWentOn();
}

TEST(HttpAbuse, ManySlowClientsAndOpenStreamsLockNoOneOut) {
  raiseOpenFiles();
  HttpPlant h(10);
  ASSERT_NE(h.port, 0) << h.p.bridge->log();
  // 16 event streams from 127.0.0.1 (16 tabs of the page): /metrics and
  // /healthz from there are still served; 32 is an address's share of
  // streams, the 33rd is refused.
  std::vector<std::unique_ptr<HttpStreamClient>> streams;
  for (int i = 0; i < 32; ++i) streams.push_back(std::make_unique<HttpStreamClient>(h.port, "/api/v1/events"));
  for (auto& s : streams) ASSERT_TRUE(s->readUntil([](const std::string& t) { return t.find("event: device") != std::string::npos; }));
  EXPECT_EQ(http(h.port, "GET", "/healthz").status, 200);
  EXPECT_EQ(http(h.port, "GET", "/metrics").status, 200);
  HttpStreamClient refused(h.port, "/api/v1/events");
  refused.readUntil([](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(refused.text.rfind("HTTP/1.1 503", 0), 0u) << refused.text;
  streams.clear();
  // 512 slow clients from 8 addresses, every one's share of requests: from
  // another address /metrics answers at once; from one of theirs once
  // their deadline has passed.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 512; ++i) {
    slow.push_back(std::make_unique<Raw>(h.port, "127.0.0." + std::to_string(20 + i % 8)));
    slow.back()->send("GET /metrics HTTP/1.1\r\nHost: x");
  }
  std::this_thread::sleep_for(500ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http(h.port, "GET", "/metrics").status, 200);
  std::printf("  /metrics from another address beside 512 slow clients: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  start = std::chrono::steady_clock::now();
  int status = 0;
  while (status == 0 && std::chrono::steady_clock::now() - start < 20s) {
    HttpStreamClient same(h.port, "/healthz", "127.0.0.20");
    same.readUntil([](const std::string& t) { return t.find("ok\n") != std::string::npos; }, 1s);
    if (same.text.rfind("HTTP/1.1 200", 0) == 0) status = 200;
  }
  EXPECT_EQ(status, 200);
  const double same = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  /healthz from one of their addresses: %.1f s\n", same);
  EXPECT_LT(same, 15);
  h.pollingWentOn();
}

// 32 addresses holding 64 connections each, twice the request slots: half
// of them idle after one answer (keep-alive), half connected and silent.
// The server makes room (idle ones first, then the oldest that sent no
// whole request): another address is answered at once, every time.
TEST(HttpAbuse, ThirtyTwoAddressesHoldingEverySlotLockNoOneOut) {
  raiseOpenFiles();
  HttpPlant h(2);
  ASSERT_NE(h.port, 0) << h.p.bridge->log();
  const std::string ask = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> held;
  for (int a = 0; a < 32; ++a)
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::make_unique<Raw>(h.port, "127.0.1." + std::to_string(a + 1)));
      if (a < 16) {  // idle after one answer
        ASSERT_TRUE(held.back()->send(ask));
        const std::string reply = held.back()->readUntil("\r\n\r\nok\n");
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << a << " " << i << ": " << reply;
      }
    }
  // Every held connection taken in (room made for each silent one), so
  // that the probes meet the server holding them all, not an accept queue
  // of them still being worked through (a busy machine takes its time).
  const auto taken = std::chrono::steady_clock::now() + 20s;
  while (metric(h.scrape(), "ostrak_http_connections_evicted_total") < 1024 && std::chrono::steady_clock::now() < taken)
    std::this_thread::sleep_for(50ms);
  std::vector<double> ms;
  for (int probe = 0; probe < 10; ++probe) {
    const auto start = std::chrono::steady_clock::now();
    Raw r(h.port, "127.0.0.250");
    ASSERT_TRUE(r.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\nConnection: close\r\n\r\n"));
    // Answered, every time; how fast is the figure below (a limit well
    // above it, so that a busy machine's scheduling is not taken for a
    // lock-out).
    const std::string reply = r.readToEnd(5s);
    EXPECT_EQ(messages(reply), std::vector<int>{200}) << probe << ": " << reply;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  /healthz from another address beside 2,048 held connections: median %.1f ms, worst %.1f ms\n", ms[5], ms[9]);
  EXPECT_GE(metric(h.scrape(), "ostrak_http_connections_evicted_total"), 1024);
  held.clear();
  h.pollingWentOn();
}

// The bytes waiting in the kernel's send queue of each of the bridge's
// connections on `port` (its local port), from /proc/net/tcp.
std::vector<std::size_t> sendQueues(std::uint16_t port) {
  std::vector<std::size_t> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues;
    f >> sl >> local >> remote >> state >> queues;
    if (state == "01" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
      out.push_back(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
  }
  return out;
}

// Readers that ask for /metrics three times in one write and never read,
// with a small receive window: what the bridge holds for each in the
// kernel stays near its bounded send buffer, not the whole answers.
TEST(HttpAbuse, AReaderThatDoesNotReadHoldsLittleOfTheKernelsMemory) {
  raiseOpenFiles();
  HttpPlant h(200);
  ASSERT_NE(h.port, 0) << h.p.bridge->log();
  const std::size_t size = h.scrape().size();
  ASSERT_GT(size, 200000u) << "a /metrics large enough to matter";
  const std::string ask = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n\r\n";
  std::vector<int> readers;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in to = loopback(h.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string three = ask + ask + ask;
    ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
    readers.push_back(fd);
  }
  std::this_thread::sleep_for(1500ms);
  const auto queues = sendQueues(h.port);
  ASSERT_GE(queues.size(), 16u);
  const std::size_t most = *std::max_element(queues.begin(), queues.end());
  std::printf("  /metrics of %zu bytes, asked three times by 16 readers that do not read: at most %zu bytes in a send queue\n",
              size, most);
  // The bridge asks for 64 KiB; the kernel doubles what it is asked and
  // counts its own bookkeeping: far below the answers' 3 x 200 KB and more.
  EXPECT_LE(most, 3u * 64 * 1024) << "the whole answers went into the kernel";
  EXPECT_EQ(http(h.port, "GET", "/healthz").status, 200);
  for (const int fd : readers) ::close(fd);
  h.pollingWentOn();
}

// An address's share of requests is exactly 64 connections: the 65th is
// closed unanswered while they are held; and a connection that becomes an
// event stream gives its request slot back (64 streams opened and closed
// in turn leave the address its whole share).
TEST(HttpAbuse, AnAddressHasItsShareOfRequestsAndAStreamGivesItsSlotBack) {
  raiseOpenFiles();
  HttpPlant h(2);
  ASSERT_NE(h.port, 0) << h.p.bridge->log();
  const std::string ask = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n\r\n";
  for (int round = 0; round < 64; ++round) {
    HttpStreamClient s(h.port, "/api/v1/events", "127.0.0.77");
    ASSERT_TRUE(s.readUntil([](const std::string& t) { return t.find("event: device") != std::string::npos; })) << round;
  }
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Raw>(h.port, "127.0.0.77"));
    ASSERT_TRUE(held.back()->send(ask));
    EXPECT_NE(held.back()->readUntil("\r\n\r\nok\n").find("\r\n\r\nok\n"), std::string::npos) << i;
  }
  Raw extra(h.port, "127.0.0.77");
  extra.send(ask);
  bool closed = false;
  EXPECT_EQ(extra.readToEnd(2s, &closed), "");
  EXPECT_TRUE(closed) << "the 65th connection of one address";
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  Raw again(h.port, "127.0.0.77");
  ASSERT_TRUE(again.send(ask));
  EXPECT_NE(again.readUntil("\r\n\r\nok\n").find("\r\n\r\nok\n"), std::string::npos) << "a slot given back is taken again";
}

TEST(HttpAbuse, EveryBadlyFramedOrForeignRequestGetsOneWholeAnswerAndIsCounted) {
  HttpPlant h(2);
  ASSERT_NE(h.port, 0) << h.p.bridge->log();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  const std::string post = "POST /api/v1/devices/dev0/outputs/0 HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  const struct {
    std::string name, bytes;
    std::vector<int> codes;
  } cases[] = {
      {"two Content-Lengths", post + "Content-Length: 13\r\nContent-Length: 2\r\n\r\n{\"on\": true}\n", {400}},
      {"Content-Length and chunked", post + "Content-Length: 13\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
      {"Content-Length -1", post + "Content-Length: -1\r\n\r\n", {400}},
      {"Content-Length not a number", post + "Content-Length: 1x\r\n\r\n", {400}},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", {400}},
      {"two Hosts", "GET /healthz HTTP/1.1\r\n" + host + host + "\r\n", {400}},
      {"a NUL in the path", "GET /metrics%00 HTTP/1.1\r\n" + host + "\r\n", {400}},
      {"a control byte in the path", "GET /healthz%0a HTTP/1.1\r\n" + host + "\r\n", {400}},
      {"DEL in the path", "GET /healthz%7F HTTP/1.1\r\n" + host + "\r\n", {400}},
      {"not HTTP", "HELLO\r\n\r\n", {400}},
      {"a head over 8 KiB", "GET /healthz HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'x') + "\r\n\r\n", {431}},
      {"a foreign host", "GET /metrics HTTP/1.1\r\nHost: evil.example:" + std::to_string(h.port) + "\r\nConnection: close\r\n\r\n", {421}},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", {200}},
      {"two requests in one write", "GET /healthz HTTP/1.1\r\n" + host + "\r\nGET /readyz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", {200, 200}},
      // RFC 9112: no whitespace between a header's name and its colon, no
      // value folded onto the next line; an expectation not met is 417.
      {"whitespace before a header's colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", {400}},
      {"a header value folded onto the next line", "GET /healthz HTTP/1.1\r\n" + host + "X-A: one\r\n two\r\nConnection: close\r\n\r\n", {400}},
      {"an expectation other than 100-continue", post + "Content-Length: 13\r\nExpect: 200-ok\r\n\r\n{\"on\": true}\n", {417}},
  };
  const double before = answers(h.scrape());
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(h.port);
    ASSERT_TRUE(r.send(c.bytes));
    const std::string reply = r.readToEnd(c.codes.back() == 200 && c.codes.size() == 1 ? 1s : 5s);
    EXPECT_EQ(messages(reply), c.codes) << reply;
    sent += c.codes.size();
  }
  // Every answer counted (the scrape before this one included).
  EXPECT_EQ(answers(h.scrape()) - before, static_cast<double>(sent) + 1);
  // Expect: 100-continue is answered at once, and the body then taken (not
  // awaited for the request's deadline and answered 408).
  {
    Raw r(h.port);
    ASSERT_TRUE(r.send(post + "Content-Length: 13\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.readToEnd(1s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(r.send("{\"on\": true}\n"));
    const std::string reply = r.readToEnd(3s);
    EXPECT_EQ(messages(reply), std::vector<int>{403}) << reply;  // commands are off here
  }
  // An HTTP/1.0 client that keeps the connection is told it stays open.
  {
    Raw r(h.port);
    ASSERT_TRUE(r.send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    bool closed = true;
    const std::string reply = r.readToEnd(1s, &closed);
    EXPECT_FALSE(closed);
    EXPECT_NE(reply.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << reply;
  }
  h.pollingWentOn();
}

TEST(HttpAbuse, LoginGuessingIsLoggedAndHeldOffAndOnlyOurOwnNamesAreServed) {
  const std::string dir = tempDir();
  write(dir + "/pw", "right\n", 0600);
  HttpPlant h(2, "commands = true\nusername = \"op\"\npassword_file = \"" + dir + "/pw\"\nhosts = [\"bridge.plant.example\"]\n");
  ASSERT_NE(h.port, 0) << h.p.bridge->log();
  const std::string json = "Content-Type: application/json\r\n";
  const auto auth = [](const std::string& userPassword) {
    static const char* const table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < userPassword.size(); i += 3) {
      const auto byte = [&](std::size_t k) { return k < userPassword.size() ? static_cast<unsigned>(static_cast<unsigned char>(userPassword[k])) : 0u; };
      const unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
      out += table[n >> 18 & 63];
      out += table[n >> 12 & 63];
      out += i + 1 < userPassword.size() ? table[n >> 6 & 63] : '=';
      out += i + 2 < userPassword.size() ? table[n & 63] : '=';
    }
    return "Authorization: Basic " + out + "\r\n";
  };
  const std::string target = "/api/v1/devices/dev0/outputs/1";
  EXPECT_EQ(http(h.port, "POST", target, "{\"on\": true}", json + auth("op:right")).status, 200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(http(h.port, "POST", target, "{\"on\": true}", json + auth("op:wrong")).status, 401);
  const HttpAnswer held = http(h.port, "POST", target, "{\"on\": true}", json + auth("op:right"));
  EXPECT_EQ(held.status, 429);
  EXPECT_NE(held.headers.count("retry-after"), 0u);
  EXPECT_EQ(metric(h.scrape(), "ostrak_http_login_failures_total"), 10);
  EXPECT_NE(h.p.bridge->log().find("refused a login from 127.0.0.1 as 'op'"), std::string::npos) << h.p.bridge->log();
  // A foreign name reads nothing; the configured one and IP literals do.
  EXPECT_EQ(http(h.port, "GET", "/metrics", "", "Host: evil.example\r\n").status, 400);  // two Hosts with the helper's own
  Raw foreign(h.port);
  foreign.send("GET /api/v1/devices HTTP/1.1\r\nHost: evil.example:" + std::to_string(h.port) + "\r\n\r\n");
  EXPECT_EQ(messages(foreign.readToEnd(1s)), std::vector<int>{421});
  Raw named(h.port);
  named.send("GET /healthz HTTP/1.1\r\nHost: bridge.plant.example:" + std::to_string(h.port) + "\r\n\r\n");
  EXPECT_EQ(messages(named.readToEnd(1s)), std::vector<int>{200});
  h.pollingWentOn();
}
