// The host's session tasks over a real peer session.
#pragma once

#include <memory>

#include <rc-net/session.h>

#include <desktop/host/session/host_link.h>

namespace kelvora {

std::shared_ptr<HostLink> session_link(std::shared_ptr<rc_net::Session> session);

}  // namespace kelvora
