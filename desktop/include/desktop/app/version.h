// The program's fixed identity texts.
#pragma once

namespace kelvora {

inline constexpr const char* kProduct = "Kelvora";
inline constexpr const char* kVersion = "0.2.17";
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kBuild = "unknown";

}  // namespace kelvora
