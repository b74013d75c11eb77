/*
 * Parses a comma-separated text once into stored settings, which can then be applied to any number
 * of run configurations. Changes to the viewer's side are kept as small functions and run in text
 * order, so a repeated item's last value wins.
 */
#include "linksim/variant.h"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace kelvora::linksim {

Variant::Variant(std::string spec) : name(std::move(spec)) {
  // Reads name because spec has been moved from; an empty text yields no items.
  std::stringstream items(name);
  for (std::string item; std::getline(items, item, ',');) {
    const std::size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    // "factor=1.5" gives key "factor" and 1.5; a bare "afresh" is all key, with value 0.
    const double value = eq == std::string::npos ? 0 : std::atof(item.c_str() + eq + 1);
    if (key == "factor") send.pacing_factor = value;
    else if (key == "interval") send.pacer_interval = Ms(static_cast<long>(value));
    else if (key == "burst") send.max_burst = Ms(static_cast<long>(value));
    else if (key == "afresh") send.resends_numbered_afresh = true;
    else if (key == "nonack") nacks = false;
    else if (key == "fb") viewer.push_back([ms = Ms(static_cast<long>(value))](ReverseSettings& r) { r.feedback_interval = ms; });
    else if (key == "nackevery") viewer.push_back([ms = Ms(static_cast<long>(value))](ReverseSettings& r) { r.nack_interval = ms; });
    else if (key == "shared") viewer.push_back([](ReverseSettings& r) { r.shares_queue = true; });
    else if (key == "nogappli") viewer.push_back([](ReverseSettings& r) { r.gap_pli = false; });
    else if (key == "intra") intra_pct = static_cast<int>(value);
    else if (key != "baseline") unknown.push_back(item);
  }
}

void Variant::apply(LinkSimConfig& config) const {
  // Replaces the send settings whole, whereas reverse fields no item names, except nacks, keep the
  // caller's values.
  config.send = send;
  for (const auto& change : viewer) change(config.reverse);
  config.reverse.nacks = nacks;
  if (intra_pct) config.source.max_intra_pct = *intra_pct;
}

}  // namespace kelvora::linksim
