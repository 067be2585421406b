#include "output.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace ostrak::cli {

namespace {

std::string counterName(std::size_t n) { return "counter" + std::to_string(n); }

// Calls field(name, text) for every column: text is the value as CSV and
// plain text show it, empty when unknown.
template <class Field> void columns(const Reading& r, Field&& field) {
  if (r.time) field(std::string("time"), isoTime(*r.time));
  for (const auto& [name, value] : r.bits) field(name, value ? std::string(*value ? "1" : "0") : std::string());
  if (r.counters)
    for (std::size_t n = 0; n < r.counters->size(); ++n) {
      const auto& v = (*r.counters)[n];
      field(counterName(n), v ? std::to_string(*v) : std::string());
    }
  if (r.counter) field(counterName(r.counter->first), std::to_string(r.counter->second));
}

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(text, n) + millis;
}

std::string csvHeader(const Reading& r) {
  std::string line;
  columns(r, [&](const std::string& name, const std::string&) { line += (line.empty() ? "" : ",") + name; });
  return line;
}

std::string render(const Reading& r, Format format) {
  if (format == Format::Json) {
    nlohmann::ordered_json j;
    if (r.time) j["time"] = isoTime(*r.time);
    for (const auto& [name, value] : r.bits) j[name] = value ? nlohmann::ordered_json(*value) : nullptr;
    if (r.counters) {
      auto& a = j["counters"] = nlohmann::ordered_json::array();
      for (const auto& v : *r.counters) a.push_back(v ? nlohmann::ordered_json(*v) : nullptr);
    }
    if (r.counter) {
      j["counter"] = r.counter->first;
      j["value"] = r.counter->second;
    }
    return j.dump();
  }
  std::string line;
  bool first = true;
  columns(r, [&](const std::string& name, const std::string& value) {
    if (!first) line += format == Format::Csv ? "," : " ";
    first = false;
    if (format == Format::Csv || name == "time")
      line += value;
    else
      line += name + "=" + (value.empty() ? "-" : value);
  });
  return line;
}

}  // namespace ostrak::cli
