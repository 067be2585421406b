/* The least a poller can do for many devices, as a reference for `ostrak
 * poll` and ostrak-bridge: one thread on epoll; connect to every device,
 * send the options record, then on each beat of the interval one write of
 * the three reads a tick asks (outputs, inputs, all counters) to every
 * connected device, and a read of whatever comes back. No decoding, no
 * output, no timeouts, no reconnecting. After the last tick it waits up to
 * one more interval for the answers, then prints the bytes it received,
 * those a full answer to every tick brings, and the CPU seconds of the
 * ticks (connecting left out), and exits.
 *   bare_poller FILE INTERVAL_MS TICKS    (FILE: one 127.0.0.1:PORT a line) */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kAnswerBytes = 14 + 12 + 58 }; /* I/O state, input state, all counters */

static double cpuSeconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int interval = atoi(argv[2]), ticks = atoi(argv[3]);
  FILE* f = fopen(argv[1], "r");
  if (!f || interval <= 0 || ticks <= 0) return 2;
  struct rlimit l;
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);

  const unsigned char options[] = {0, 0, 0, 0, 0xF0, 0x01, 0x10, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  const unsigned char tick[] = {0, 0, 0, 0, 0x21, 0, 0x08, 0,  /* read outputs */
                                0, 0, 0, 0, 0x01, 0, 0x08, 0,  /* read inputs */
                                0, 0, 0, 0, 0xB1, 0, 0x08, 0}; /* read all counters */
  const int ep = epoll_create1(0);
  int* fds = NULL;
  char* open = NULL; /* connected, options sent */
  int n = 0, cap = 0;
  char line[128];
  while (fgets(line, sizeof line, f)) {
    const char* colon = strchr(line, ':');
    if (!colon) continue;
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(colon + 1));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return 1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) return 1;
    if (n == cap) {
      cap = cap ? cap * 2 : 1024;
      fds = realloc(fds, sizeof *fds * (size_t)cap);
      open = realloc(open, (size_t)cap);
    }
    fds[n] = fd;
    open[n] = 0;
    struct epoll_event e = {EPOLLIN | EPOLLOUT, {.u32 = (unsigned)n}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    ++n;
  }
  fclose(f);

  static unsigned char buf[1 << 16];
  struct epoll_event events[256];
  long long received = 0;
  /* Every connection open (or 10 s) before the first tick. */
  for (int opened = 0; opened < n;) {
    const int ready = epoll_wait(ep, events, 256, 10000);
    if (ready <= 0) break;
    for (int k = 0; k < ready; ++k) {
      const unsigned i = events[k].data.u32;
      if (open[i]) continue;
      open[i] = 1;
      ++opened;
      (void)!send(fds[i], options, sizeof options, MSG_NOSIGNAL);
      struct epoll_event e = {EPOLLIN, {.u32 = i}};
      epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &e);
    }
  }
  const long long start = nowMs(), end = start + (long long)interval * ticks;
  const double cpuStart = cpuSeconds();
  int sent = 0; /* ticks sent so far */
  for (;;) {
    const long long now = nowMs();
    if (sent < ticks && now >= start + (long long)interval * sent) {
      for (int i = 0; i < n; ++i)
        if (open[i]) (void)!send(fds[i], tick, sizeof tick, MSG_NOSIGNAL);
      ++sent;
      continue;
    }
    if (now >= end || received >= (long long)kAnswerBytes * n * ticks) break;
    const long long next = sent < ticks ? start + (long long)interval * sent : end;
    const int ready = epoll_wait(ep, events, 256, (int)(next - now));
    for (int k = 0; k < ready; ++k) {
      const unsigned i = events[k].data.u32;
      if (open[i] && (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        const ssize_t got = recv(fds[i], buf, sizeof buf, 0);
        if (got > 0) received += got;
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], NULL);
          open[i] = 0;
        }
      }
    }
  }
  printf("%lld %lld %.6f\n", received, (long long)kAnswerBytes * n * ticks, cpuSeconds() - cpuStart);
  return 0;
}
