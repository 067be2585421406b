// What a face tells of itself for /metrics and /readyz, apart from the
// plant, so that a part that reports (the standby role) needs no more.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ostrak::bridge {

// A metric family a face reports of itself (Prometheus's text format's
// terms): samples as (labels without braces, value).
struct MetricFamily {
  std::string name, type, help;
  std::vector<std::pair<std::string, std::string>> samples;
};

// What a face tells of itself for /metrics and /readyz.
class FaceStatus {
 public:
  virtual ~FaceStatus() = default;
  virtual void metrics(std::vector<MetricFamily>& out) const = 0;
  // Empty while the face is ready, else why not.
  virtual std::string notReady() const { return {}; }
};

}  // namespace ostrak::bridge
