// The status page served at /: one self-contained HTML file (style and
// script inline, nothing fetched from elsewhere), made part of the program
// from status_page.html at build time. "@COMMANDS@" in it stands for "on"
// or "off".
#pragma once

#include <string_view>

namespace ostrak::bridge {

extern const std::string_view kStatusPage;

}  // namespace ostrak::bridge
