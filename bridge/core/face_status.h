// What a face tells of itself for /metrics and /readyz, apart from the
// plant, so that a part that reports (the standby role) needs no more.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrak::bridge {

// A metric family a face reports of itself (Prometheus's text format's
// terms): samples as (labels without braces, value).
struct MetricFamily {
  std::string name, type, help;
  std::vector<std::pair<std::string, std::string>> samples;
};

// A label's value in Prometheus's text format: \\, \" and \n escaped.
// Every value the bridge puts in a label goes through here.
inline std::string labelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Labels without braces: name="value",... (the names are the code's own).
inline std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += ',';
    out.append(name).append("=\"").append(labelValue(value)).append("\"");
  }
  return out;
}

// What a face tells of itself for /metrics and /readyz.
class FaceStatus {
 public:
  virtual ~FaceStatus() = default;
  virtual void metrics(std::vector<MetricFamily>& out) const = 0;
  // Empty while the face is ready, else why not.
  virtual std::string notReady() const { return {}; }
};

}  // namespace ostrak::bridge
