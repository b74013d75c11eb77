#pragma once
// The builders of a peer connection's interceptors, in the order they were added.
#include <memory>
#include <vector>

#include "rtc/interceptor.h"
#include "rtc/interceptor_chain.h"

namespace rtc {

class InterceptorRegistry {
 public:
  void add(std::shared_ptr<InterceptorBuilder> builder) { builders_.push_back(std::move(builder)); }

  // Builds every interceptor, in the order added, into one chain. When a builder fails, the interceptors
  // already built are closed and its error is returned.
  RtpResult<std::shared_ptr<InterceptorChain>> build(const InterceptorContext& context) const;

 private:
  std::vector<std::shared_ptr<InterceptorBuilder>> builders_;
};

}  // namespace rtc
