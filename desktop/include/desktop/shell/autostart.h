#pragma once
// The launch-at-login service: the shell holds it under the name "autostart"; the program
// provides the implementation that switches the login entry on and off.

#include "desktop/shell/outcome.h"

namespace kelvora::shell {

class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual Outcome enable() = 0;
  virtual Outcome disable() = 0;
};

}  // namespace kelvora::shell
