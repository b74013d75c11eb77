// A variant of a link simulation's run, from a text the tools take on their command line:
// comma-separated send-path settings factor=F (the pacing factor), interval=MS (the pacer's
// interval), burst=MS (its allowance), afresh (resends numbered afresh), and, to see what holds
// the target rather than to tune, nonack (the viewer asks for no resends) and intra=PCT (key
// frames of that share of a frame's budget). "baseline" or nothing: the program as it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linksim/link_sim.h"

namespace kelvora::linksim {

struct Variant {
  std::string name;
  SendPathSettings send;
  bool nacks = true;
  std::optional<int> intra_pct;
  std::vector<std::string> unknown;  // items the text held that are none of the above

  explicit Variant(std::string spec);
  void apply(LinkSimConfig& config) const;
};

}  // namespace kelvora::linksim
