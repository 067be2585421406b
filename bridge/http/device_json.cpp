/*
 * Builds the JSON object that shows one device, and the text of the stream's events.
 * deviceObject() takes everything from one DeviceView, and deviceEvent() wraps that object
 * unchanged. seenEvent() carries only two figures for each device, under its id, to stay small. An
 * event is a name line, a data line and a blank line that ends it, so the JSON must stay on one
 * line.
 */
#include "http/device_json.h"

#include "core/state_document.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace ostrak::bridge {

using nlohmann::ordered_json;

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// RFC 3339 in UTC, to the millisecond: "2026-12-17T14:50:07.123Z".
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The milliseconds are split into whole seconds for gmtime_r and a rest for the fraction: 1500
  // becomes second 1 and ".500".
  const std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

ordered_json deviceObject(const DeviceView& d) {
  // Times as everywhere else in the API (RFC 3339); the round trips' sum
  // to the microsecond, without float noise.
  const auto time = [](const std::optional<std::chrono::system_clock::time_point>& t) {
    return t ? ordered_json(rfc3339(*t)) : ordered_json(nullptr);
  };
  ordered_json stats;
  stats["connects"] = d.stats.connects;
  // This reference points into stats, whose members lie in a vector: it must be filled before the
  // next key is added, which may move them.
  auto& failures = stats["connect_failures"] = ordered_json::object();
  // The names and the counts are matched by index, so both must keep the same order.
  for (std::size_t r = 0; r < kFailureReasonNames.size(); ++r) failures[std::string(kFailureReasonNames[r])] = d.stats.connectFailures[r];
  stats["ticks_asked"] = d.stats.ticksAsked;
  stats["ticks_answered"] = d.stats.ticksAnswered;
  stats["misses"] = d.stats.misses;
  stats["requests_timed_out"] = d.stats.requestsTimedOut;
  stats["round_trips"] = d.stats.roundTripCount;
  // 0.12345678 is written as 0.123457.
  stats["round_trip_seconds"] = std::round(d.stats.roundTripSeconds * 1e6) / 1e6;
  stats["bytes_in"] = d.stats.bytesIn;
  stats["bytes_out"] = d.stats.bytesOut;
  stats["bytes_passed_over"] = d.stats.bytesPassedOver;
  stats["last_answer"] = time(d.stats.lastAnswer);
  stats["online_since"] = time(d.stats.onlineSince);
  ordered_json o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["address"] = d.address;
  o["online"] = d.online;
  o["connected"] = d.connected;
  // Offline: since when and why; its state stays the last read, marked stale.
  o["offline_since"] = !d.online && d.offlineSince ? ordered_json(rfc3339(*d.offlineSince)) : ordered_json(nullptr);
  o["reason"] = !d.online && !d.offlineReason.empty() ? ordered_json(d.offlineReason) : ordered_json(nullptr);
  o["state"] = complete(d.known) ? stateJson(d.known) : ordered_json(nullptr);
  // Only for a known state: indexing the null would turn it into an object holding nothing but
  // "stale".
  if (complete(d.known)) o["state"]["stale"] = !d.online;
  o["stats"] = std::move(stats);
  return o;
}

std::string deviceEvent(const DeviceView& d) {
  // An indent of -1 keeps the JSON on one line, and bytes that are not UTF-8 are replaced, where
  // the default would throw.
  return "event: device\ndata: " + deviceObject(d).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
}

std::string seenEvent(const std::vector<DeviceView>& devices) {
  // Set as an object at once, so that no devices give {} and not null.
  ordered_json all = ordered_json::object();
  for (const auto& d : devices)
    all[d.id] = ordered_json::array(
        {d.stats.lastAnswer ? ordered_json(std::round(unixSeconds(*d.stats.lastAnswer) * 1e3) / 1e3) : ordered_json(nullptr),
         d.stats.misses});
  return "event: seen\ndata: " + all.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
}

}  // namespace ostrak::bridge
