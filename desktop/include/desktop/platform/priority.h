// The process's scheduling priority, named with the priority classes the program's texts use.
#pragma once

#include <cstdint>

namespace kelvora::platform {

// Priority class values; the names are those of priority_class_name.
inline constexpr std::uint32_t kNormalPriorityClass = 0x20;
inline constexpr std::uint32_t kIdlePriorityClass = 0x40;
inline constexpr std::uint32_t kHighPriorityClass = 0x80;
inline constexpr std::uint32_t kRealtimePriorityClass = 0x100;
inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;
inline constexpr std::uint32_t kAboveNormalPriorityClass = 0x8000;

// The nice value that stands for "above normal".
inline constexpr int kAboveNormalNice = -5;

// Sets every thread of the process to kAboveNormalNice (threads made later inherit it from
// their creator). False when any thread could not be raised, e.g. without CAP_SYS_NICE.
bool raise_process_priority();

// The class the calling thread's scheduling falls in: a real-time policy is Realtime; nice
// values of 15 and up Idle, 1..14 BelowNormal, 0 Normal, -1..-9 AboveNormal, -10 and below
// High. 0 when it cannot be read.
std::uint32_t process_priority_class();

// The class that a nice value falls in (the nice part of process_priority_class).
std::uint32_t priority_class_for_nice(int nice);

}  // namespace kelvora::platform
