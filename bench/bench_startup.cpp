// Start-up: wall time from process start to the first shown frame, and peak
// resident memory, of the client's window against a bare Qt window; both
// offscreen, run alternately, median of the runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// CLOCK_MONOTONIC is the clock the probe reads too, and it is common to all processes, so the
// child's time and ours can be subtracted.
long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Both fields are -1 when the run gave no figures.
struct Run {
  double ms;
  long kib;
};

Run runOnce(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) return {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // Taken before the spawn, so that creating the process and loading its libraries count.
  const long long start = nowNs();
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) return {-1, -1};
  // With our write end still open, a child that died without printing would leave the read below
  // waiting forever.
  close(out[1]);
  char buf[128] = {};
  // One read is enough for the probe's single flushed line; the byte held back keeps the text
  // zero-terminated for sscanf.
  const ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  long long shown = 0;
  long kib = 0;
  if (n <= 0 || std::sscanf(buf, "%lld %ld", &shown, &kib) != 2) return {-1, -1};
  // Nanoseconds to milliseconds: started at 5000000000 and shown at 5182500000 gives 182.5.
  return {static_cast<double>(shown - start) / 1e6, kib};
}

// Sorts its own copy. 15 values give index 7, the eighth smallest; 4 give index 2, the upper of
// the middle two.
template <class T> T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int runs = argc > 2 ? std::stoi(argv[2]) : 15;
  std::vector<double> bareMs, clientMs;
  std::vector<long> bareKib, clientKib;
  runOnce(dir + "/startup_bare");  // warm the page cache for both
  runOnce(dir + "/startup_client");
  // Taking turns spreads a slow drift in the machine's load over both programs.
  for (int i = 0; i < runs; ++i) {
    const Run b = runOnce(dir + "/startup_bare");
    const Run c = runOnce(dir + "/startup_client");
    bareMs.push_back(b.ms), bareKib.push_back(b.kib);
    clientMs.push_back(c.ms), clientKib.push_back(c.kib);
  }
  const double bm = median(bareMs), cm = median(clientMs);
  const long bk = median(bareKib), ck = median(clientKib);
  // The limit is only printed beside the ratio: 120 ms against 100 ms shows 1.20, and the exit
  // code does not depend on it.
  std::printf("| start-up to first frame (median of %d) | %.1f ms | bare window %.1f ms | %.2f | at most 1.25 |\n",
              runs, cm, bm, cm / bm);
  std::printf("| peak resident memory at first frame | %ld KiB | bare window %ld KiB | %.2f | at most 1.25 |\n", ck, bk,
              static_cast<double>(ck) / static_cast<double>(bk));
  return 0;
}
