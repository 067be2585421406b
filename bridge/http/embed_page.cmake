# Makes a C++ source holding the status page (IN) as one string (OUT), at
# build time, so that the page is part of the program.
file(READ "${IN}" page)
string(FIND "${page}" ")ostrak_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the string's end marker")
endif()
file(WRITE "${OUT}" "// Made from status_page.html by embed_page.cmake at build time.\n#include \"http/status_page.h\"\n\nnamespace ostrak::bridge {\n\nconst std::string_view kStatusPage = R\"ostrak_page(${page})ostrak_page\";\n\n}  // namespace ostrak::bridge\n")
