// A Secret Service of the test's own: a private D-Bus session bus (no service activation, so
// nothing else is started on it) and an unlocked gnome-keyring-daemon serving secrets on it,
// both started as children of the test process and ended by their own process ids.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvora::testing {

class PrivateSecretService {
 public:
  // Starts both and points DBUS_SESSION_BUS_ADDRESS of this process at the bus; throws
  // std::runtime_error when either does not come up within 30 s.
  PrivateSecretService();
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& bus_address() const { return bus_address_; }

 private:
  std::string dir_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace kelvora::testing
