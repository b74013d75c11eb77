#include "rc-net/session.h"

namespace rc_net {

bool Session::is_closed() const { return closed_->load(std::memory_order_acquire); }

}  // namespace rc_net
