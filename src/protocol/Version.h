// The program's name and version as shown in banners, logs and pages.
#pragma once

namespace vd {

inline constexpr const char* kProgramName = "VIDivovad";
inline constexpr const char* kProgramSuffix = " Pro";
inline constexpr const char* kVersion = "4.2.1";

}  // namespace vd
