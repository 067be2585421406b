/*
 * Decides from a request header whether gzip is welcome, and wraps a source of body parts into one
 * that gives them compressed. Both sources follow the same rule: an empty string means the end.
 * The wrapper keeps zlib's state and its place in the shared count until the last copy of it is
 * gone.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "core/command_words.h"

namespace ostrak::bridge {

// Whether an Accept-Encoding header takes gzip (a "gzip" token whose q is
// not 0).
bool acceptsGzip(const char* header) {
  if (!header) return false;
  std::string_view rest = header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Moved on before the token is judged, so that the continue below goes to the next item.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semi = item.find(';');
    std::string_view token = item.substr(0, semi), params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!equalsNoCase(token, "gzip")) continue;
    std::string q(params);
    q.erase(std::remove_if(q.begin(), q.end(), [](char ch) { return ch == ' ' || ch == '\t'; }), q.end());
    // "q=0" and "q=0.000" refuse; "q=0.5" has a digit other than 0 after the prefix and accepts,
    // as does no q at all.
    return !(q.rfind("q=0", 0) == 0 && q.find_first_not_of("0.", 2) == std::string::npos);
  }
  return false;
}

std::function<std::string()> Gzip::compress(std::function<std::string()> parts) {
  struct Stream {
    z_stream z{};
    bool ok = false, done = false;
    std::shared_ptr<int> inFlight;
    explicit Stream(std::shared_ptr<int> counter) : inFlight(std::move(counter)) {
      // 15 is the largest window; the 16 added asks zlib for a gzip header and trailer in place of
      // its own.
      ok = deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      // Counted even if zlib failed to start, since the destructor counts down either way.
      ++*inFlight;
    }
    ~Stream() {
      if (ok) deflateEnd(&z);
      --*inFlight;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
  };
  // std::function needs a copyable callable and Stream cannot be copied, so the copies share one.
  auto s = std::make_shared<Stream>(inFlight_);
  return [s, parts = std::move(parts)]() -> std::string {
    if (!s->ok) throw std::runtime_error("zlib cannot start");
    std::string out;
    // deflate may take in a small part and give nothing out yet; returning that empty string would
    // tell the reader the body had ended.
    while (out.empty() && !s->done) {
      std::string in = parts();
      const bool last = in.empty();
      s->z.next_in = reinterpret_cast<Bytef*>(in.data());
      s->z.avail_in = static_cast<uInt>(in.size());
      char buffer[16384];
      int rc;
      do {
        s->z.next_out = reinterpret_cast<Bytef*>(buffer);
        s->z.avail_out = sizeof buffer;
        rc = deflate(&s->z, last ? Z_FINISH : Z_NO_FLUSH);
        // Z_BUF_ERROR is let through: it only means no progress, as when the last call filled the
        // buffer exactly and nothing was left.
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib failed");
        out.append(buffer, sizeof buffer - s->z.avail_out);
      } while (s->z.avail_out == 0 || (last && rc != Z_STREAM_END));
      s->done = last;
    }
    return out;
  };
}

}  // namespace ostrak::bridge
