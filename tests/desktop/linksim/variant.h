// A variant of a link simulation's run, from a text the tools take on their command line:
// comma-separated send-path settings factor=F (the pacing factor), interval=MS (the pacer's
// interval), burst=MS (its allowance), afresh (resends numbered afresh); on the viewer's side
// fb=MS (its feedback interval), nackevery=MS (its NACK generator's rounds), shared (its RTCP
// waits in the bottleneck's queue, as on tc-shaped loopback); and, to see what holds the target
// rather than to tune, nonack (the viewer asks for no resends), nogappli (it asks no key frame
// for an unhealed gap) and intra=PCT (key frames of that share of a frame's budget). "baseline"
// or nothing: the program as it is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "linksim/link_sim.h"

namespace kelvora::linksim {

struct Variant {
  std::string name;
  SendPathSettings send;
  std::vector<std::function<void(ReverseSettings&)>> viewer;  // the items that change the viewer's side
  bool nacks = true;
  std::optional<int> intra_pct;
  std::vector<std::string> unknown;  // items the text held that are none of the above

  explicit Variant(std::string spec);
  void apply(LinkSimConfig& config) const;
};

}  // namespace kelvora::linksim
