// Build constants shown on the web pages and in the Server header.
#pragma once

#include "runtime/Version.h"

namespace vd {

inline constexpr const char* kProductName = kProgramName;
inline constexpr const char* kProductVersion = kVersion;
inline constexpr const char* kProductHome = "http://localhost/VIDivovad/";
inline constexpr const char* kAuthorName = "The VIDivovad developers";
inline constexpr const char* kAuthorHome = "http://localhost/VIDivovad/authors.html";

}  // namespace vd
