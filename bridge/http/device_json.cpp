#include "http/device_json.h"

#include "state_document.h"

namespace ostrak::bridge {

using nlohmann::ordered_json;

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

ordered_json deviceObject(const DeviceView& d) {
  const auto time = [](const std::optional<std::chrono::system_clock::time_point>& t) {
    return t ? ordered_json(unixSeconds(*t)) : ordered_json(nullptr);
  };
  ordered_json stats;
  stats["connects"] = d.stats.connects;
  auto& failures = stats["connect_failures"] = ordered_json::object();
  for (std::size_t r = 0; r < kFailureReasonNames.size(); ++r) failures[std::string(kFailureReasonNames[r])] = d.stats.connectFailures[r];
  stats["ticks_asked"] = d.stats.ticksAsked;
  stats["ticks_answered"] = d.stats.ticksAnswered;
  stats["misses"] = d.stats.misses;
  stats["requests_timed_out"] = d.stats.requestsTimedOut;
  stats["round_trips"] = d.stats.roundTripCount;
  stats["round_trip_seconds"] = d.stats.roundTripSeconds;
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
  o["state"] = complete(d.known) ? stateJson(d.known) : ordered_json(nullptr);
  o["stats"] = std::move(stats);
  return o;
}

std::string deviceEvent(const DeviceView& d) {
  return "event: device\ndata: " + deviceObject(d).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
}

std::string seenEvent(const std::vector<DeviceView>& devices) {
  ordered_json all = ordered_json::object();
  for (const auto& d : devices)
    all[d.id] = ordered_json::array(
        {d.stats.lastAnswer ? ordered_json(unixSeconds(*d.stats.lastAnswer)) : ordered_json(nullptr), d.stats.misses});
  return "event: seen\ndata: " + all.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
}

}  // namespace ostrak::bridge
