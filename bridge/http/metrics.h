// The bridge's metrics in Prometheus's text format (0.0.4), every family
// with # HELP and # TYPE: one row a device family (metrics.cpp's table),
// then what each face reports of itself, the HTTP answers by status, the
// build and the process (from Linux's /proc).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plant.h"

namespace ostrak::bridge {

// In parts of about 64 KiB made as they are asked for, from a snapshot
// (which it lets go before its last part); an empty part ends it.
std::function<std::string()> metricsParts(std::shared_ptr<const std::vector<DeviceView>> devices, const std::vector<const FaceStatus*>& faces,
                                          const std::map<std::pair<std::string, int>, std::uint64_t>& httpAnswered);

}  // namespace ostrak::bridge
