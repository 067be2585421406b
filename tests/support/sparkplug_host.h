// A Sparkplug B host's view of what the broker carried, for the end-to-end
// tests: every message the watcher saw, decoded and checked by
// tests/sparkplug/host.py (python3-protobuf, a schema of our own, the
// Sparkplug B standard's table of value fields), the rules of an edge node over
// the whole run; and decoded again by the reference payload library (Node,
// tests/sparkplug/reference.js), which must read no value as null.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_process.h"

#ifndef OSTRAK_SPARKPLUG_HOST
#error "OSTRAK_SPARKPLUG_HOST must name tests/sparkplug/host.py"
#endif
#ifndef OSTRAK_SPARKPLUG_REFERENCE
#error "OSTRAK_SPARKPLUG_REFERENCE must name tests/sparkplug/reference.js, OSTRAK_NODE_MODULES its node_modules"
#endif

namespace ostrak::test {

inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    ::pclose(f);
  }
  return out;
}

// A payload as a host writes it (python3-protobuf): `doc` is
// {"metrics": [{"name"|"alias": ..., "datatype": ..., "<x>_value": ...}]}.
inline std::string hostPayload(const std::string& doc) {
  const std::string file = tempDir() + "/payload.json";
  write(file, doc);
  return run("/usr/bin/python3 " OSTRAK_SPARKPLUG_HOST " encode \"$(cat " + file + ")\"");
}

// Every Sparkplug message the watcher saw, through the host's checker: one
// decoded message a row, and the rules the run broke.
struct HostView {
  std::vector<Json> messages;
  std::vector<std::string> violations;
  std::vector<Json> of(const std::string& type, const std::string& device = "") const {
    std::vector<Json> out;
    for (const auto& m : messages)
      if (m.value("type", "") == type && (device.empty() || m.value("device", Json()) == device)) out.push_back(m);
    return out;
  }
};

inline HostView hostView(Watcher& w) {
  std::string lines;
  static const char* d = "0123456789abcdef";
  for (const auto& m : w.all()) {
    if (m.topic.rfind("spBv1.0/", 0) != 0 && m.topic != kWatcherGap) continue;
    std::string hex;
    for (const char c : m.payload) {
      const auto b = static_cast<unsigned char>(c);
      hex += {d[b >> 4], d[b & 15]};
    }
    lines += std::string(m.retained ? "1" : "0") + " " + std::to_string(m.qos) + " " + m.topic + " " + hex + "\n";
  }
  const std::string file = tempDir() + "/messages.txt";
  write(file, lines);
  HostView v;
  // The reference library first: what it reads as null, or cannot decode.
  const Json reference =
      Json::parse(run("NODE_PATH=" OSTRAK_NODE_MODULES " /usr/bin/node " OSTRAK_SPARKPLUG_REFERENCE " " + file), nullptr, false);
  if (!reference.is_object() || !reference.contains("violations"))
    v.violations.push_back("the reference library's decoder did not finish");
  else
    for (const auto& x : reference["violations"]) v.violations.push_back("reference library: " + x.get<std::string>());
  if (reference.is_object() && reference.value("decoded", 0) == 0 && lines.find(" spBv1.0/") != std::string::npos)
    v.violations.push_back("the reference library decoded no message");
  std::istringstream out(run("/usr/bin/python3 " OSTRAK_SPARKPLUG_HOST " check plant1 hall1 " + file));
  for (std::string line; std::getline(out, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      v.violations.push_back("the checker printed: " + line);
    } else if (j.contains("violations")) {
      for (const auto& x : j["violations"]) v.violations.push_back(x.get<std::string>());
      return v;
    } else {
      v.messages.push_back(j);
    }
  }
  v.violations.push_back("the checker did not finish");
  return v;
}

// The value of metric `name` in a decoded message, or null.
inline Json value(const Json& message, const std::string& name) {
  for (const auto& m : message["metrics"])
    if (m.value("name", "") == name) return m.value("value", Json());
  return Json();
}

}  // namespace ostrak::test
