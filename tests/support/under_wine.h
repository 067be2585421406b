// Whether a test runs under Wine rather than on Windows or Linux itself:
// Wine's ntdll exports its version. (A Windows call outside the platform
// layer, as only a test needs it.)
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace ostrak::test {

inline bool underWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace ostrak::test
