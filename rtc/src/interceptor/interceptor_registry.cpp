/*
 * Builds a chain by running the registered builders in order against one context, giving up at the
 * first that fails.
 */
#include "rtc/interceptor_registry.h"

namespace rtc {

RtpResult<std::shared_ptr<InterceptorChain>> InterceptorRegistry::build(const InterceptorContext& context) const {
  std::vector<std::shared_ptr<Interceptor>> built;
  built.reserve(builders_.size());
  for (const auto& builder : builders_) {
    auto interceptor = builder->build(context);
    if (!interceptor) {
      // Interceptors already built are closed before the error is returned.
      for (const auto& i : built) (void)i->close();
      return RtpError{interceptor.error()};
    }
    built.push_back(std::move(interceptor).value());
  }
  return std::make_shared<InterceptorChain>(std::move(built));
}

}  // namespace rtc
