// The program's name and version as shown in banners, logs and pages
// (one place for every part of the program).
#pragma once

namespace vd {

inline constexpr const char* kProgramName = "VIDivovad";
inline constexpr const char* kProgramSuffix = " Pro";
inline constexpr const char* kVersion = "1.0.0";

}  // namespace vd
