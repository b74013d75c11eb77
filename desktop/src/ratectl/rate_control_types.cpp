/*
 * Holds the display names of the controllers and the joining of RateTexts, which lets the texts of
 * several steps leave a tick as one value in the order they were written.
 */
#include "desktop/ratectl/rate_control_types.h"

#include <iterator>
#include <utility>

namespace kelvora::ratectl {

const char* controller_name(Controller controller) {
  return controller == Controller::LossBased ? "abr (loss-based)" : "gcc (delay-based)";
}

void RateTexts::append(RateTexts other) {
  log_lines.insert(log_lines.end(), std::make_move_iterator(other.log_lines.begin()),
                   std::make_move_iterator(other.log_lines.end()));
  telemetry.insert(telemetry.end(), std::make_move_iterator(other.telemetry.begin()),
                   std::make_move_iterator(other.telemetry.end()));
}

}  // namespace kelvora::ratectl
