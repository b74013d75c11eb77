// The priority raise and how priorities are named.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <desktop/host/capture/capture.h>
#include <desktop/platform/priority.h>

namespace kelvora {
namespace {

// Root of the machine, not only of a user namespace: the root of a user namespace made by
// `unshare --map-root-user` has no right to lower a nice value.
bool machine_root() {
  if (geteuid() != 0) return false;
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  return static_cast<bool>(map >> inside >> outside >> count) && inside == 0 && outside == 0 && count == 4294967295UL;
}

TEST(PriorityNames, ClassValuesAndNiceRanges) {
  struct Case {
    std::uint32_t priority_class;
    std::string_view name;
  };
  for (const Case& c : {Case{0x20, "Normal"}, Case{0x40, "Idle"}, Case{0x80, "High"}, Case{0x100, "Realtime"},
                        Case{0x4000, "BelowNormal"}, Case{0x8000, "AboveNormal"}, Case{0, "?"}, Case{0x8001, "?"}})
    EXPECT_EQ(priority_class_name(c.priority_class), c.name) << c.priority_class;

  struct NiceCase {
    int nice;
    std::string_view name;
  };
  for (const NiceCase& c : {NiceCase{19, "Idle"}, NiceCase{15, "Idle"}, NiceCase{14, "BelowNormal"},
                            NiceCase{1, "BelowNormal"}, NiceCase{0, "Normal"}, NiceCase{-1, "AboveNormal"},
                            NiceCase{-5, "AboveNormal"}, NiceCase{-9, "AboveNormal"}, NiceCase{-10, "High"},
                            NiceCase{-20, "High"}})
    EXPECT_EQ(priority_class_name(platform::priority_class_for_nice(c.nice)), c.name) << c.nice;
}

TEST(HostBoost, LogsWhatItDidAndClaimsNoThrottlingOptOut) {
  std::vector<std::string> lines;
  host_boost([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = ", EcoQoS opt-out not applicable (no power throttling control on Linux)";
  if (machine_root()) {
    EXPECT_EQ(lines[0], "[capture] host boost: priority -> AboveNormal (now AboveNormal)" + tail);
  } else {
    // Lowering the nice value needs CAP_SYS_NICE; either way the line reads the level back.
    const std::string now(priority_class_name(platform::process_priority_class()));
    EXPECT_TRUE(lines[0] == "[capture] host boost: priority -> AboveNormal (now " + now + ")" + tail ||
                lines[0] == "[capture] host boost: priority FAILED (now " + now + ")" + tail)
        << lines[0];
  }
}

}  // namespace
}  // namespace kelvora
