// gzip for large answers (/metrics, as Prometheus asks for it): a body in
// parts compressed part by part as its reader takes it, with a cap on the
// answers compressed at once (each holds about 256 KiB of zlib's state
// until its reader has taken it, up to the send deadline): past it,
// answers go uncompressed, so that many slow scrapers cannot make the
// bridge hold a gigabyte.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ostrak::bridge {

// Whether an Accept-Encoding header takes gzip (a "gzip" token whose q is
// not 0).
bool acceptsGzip(const char* header);

class Gzip {
 public:
  static constexpr int kMaxAtOnce = 16;
  // Room for one more compressed answer now.
  bool room() const { return *inFlight_ < kMaxAtOnce; }
  // `parts` compressed (never an empty part before its end); counted until
  // the returned function is gone. On the loop thread only.
  std::function<std::string()> compress(std::function<std::string()> parts);

 private:
  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);  // shared with the answers, which may outlive this
};

}  // namespace ostrak::bridge
