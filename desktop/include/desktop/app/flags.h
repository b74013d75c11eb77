// The command-line flags: each one sets an environment variable that the part of the
// program that uses it reads later.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelvora {

// One environment assignment made by a flag.
struct FlagAssignment {
  std::string variable;
  std::string value;
  bool operator==(const FlagAssignment&) const = default;
};

// The assignments that the arguments (without the program path) ask for, in order.
// Flags match whole arguments, byte for byte; a switch sets "1", a value flag takes the
// next argument whatever it is; a value flag given last sets nothing; anything else is
// ignored. An argument that is not valid UTF-8 is skipped, and as a flag's value it is
// consumed without setting the variable.
std::vector<FlagAssignment> parse_flags(std::span<const std::string> args);

// Applies the flags of the process's command line to its own environment. Must run before
// any other thread exists.
void apply_flags(int argc, char** argv);

}  // namespace kelvora
