#pragma once
// The launch-at-login service: the shell holds it under the name "autostart"; the program
// provides the implementation that switches the login entry on and off.

#include <runtime/result.h>

namespace kelvora::shell {

class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual runtime::Result<void> enable() = 0;
  virtual runtime::Result<void> disable() = 0;
};

}  // namespace kelvora::shell
