/*
 * Turns known command-line flags into environment variables, which is how the settings reach code
 * that reads them with getenv. parse_flags only collects the assignments and apply_flags carries
 * them out, so it has to run before the variables are read.
 */
#include "desktop/app/flags.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include <runtime/text.h>

namespace kelvora {
namespace {

struct Flag {
  std::string_view name;
  std::string_view variable;
  bool takes_value;
};

constexpr std::array<Flag, 11> kFlags{{
    {"--diag", "RC_DIAG", false},
    {"--force-relay", "RC_FORCE_RELAY", false},
    {"--synth", "RC_SYNTH_CAPTURE", true},
    {"--max-q", "RC_MAX_Q", true},
    {"--autohost", "RC_AUTOHOST", true},
    {"--autoview", "RC_AUTOVIEW", true},
    {"--log-file", "RC_LOG_FILE", true},
    {"--cpu-used", "RC_CPU_USED", true},
    {"--idle-refine", "RC_IDLE_REFINE", true},
    {"--playout-delay", "RC_PLAYOUT_DELAY", true},
    {"--screen-content", "RC_SCREEN_CONTENT", true},
}};

const Flag* find_flag(std::string_view arg) {
  for (const Flag& f : kFlags)
    if (f.name == arg) return &f;
  return nullptr;
}

}  // namespace

std::vector<FlagAssignment> parse_flags(std::span<const std::string> args) {
  std::vector<FlagAssignment> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!runtime::is_valid_utf8(args[i])) continue;
    const Flag* flag = find_flag(args[i]);
    // Unknown arguments are skipped without an error.
    if (flag == nullptr) continue;
    if (!flag->takes_value) {
      out.push_back({std::string(flag->variable), "1"});
      continue;
    }
    if (i + 1 == args.size()) break;
    // The next argument is consumed whatever it looks like: "--max-q --diag" sets RC_MAX_Q to
    // "--diag" and leaves RC_DIAG alone.
    const std::string& value = args[++i];
    if (runtime::is_valid_utf8(value)) out.push_back({std::string(flag->variable), value});
  }
  return out;
}

void apply_flags(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Overwriting is on, so a flag beats an inherited variable, and of a repeated flag the last one
  // wins.
  for (const FlagAssignment& a : parse_flags(args))
    ::setenv(a.variable.c_str(), a.value.c_str(), 1);
}

}  // namespace kelvora
