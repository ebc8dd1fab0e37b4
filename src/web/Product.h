// Build constants shown on the web pages and in the Server header.
#pragma once

namespace vd {

inline constexpr const char* kProductName = "VIDivovad";
// Same text as the protocol banner's version (protocol/Version.h).
inline constexpr const char* kProductVersion = "4.2.1";
inline constexpr const char* kProductHome = "http://localhost/VIDivovad/";
inline constexpr const char* kAuthorName = "The VIDivovad developers";
inline constexpr const char* kAuthorHome = "http://localhost/VIDivovad/authors.html";

}  // namespace vd
