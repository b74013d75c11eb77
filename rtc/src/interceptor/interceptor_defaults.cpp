/*
 * Fills a registry with builders for NACK, reports and transport-wide congestion control feedback.
 */
#include "rtc/interceptor_defaults.h"

#include "rtc/nack_interceptors.h"
#include "rtc/report_interceptors.h"
#include "rtc/twcc_interceptors.h"

namespace rtc {

void add_default_interceptors(InterceptorRegistry& registry) {
  registry.add(std::make_shared<NackGeneratorBuilder>());
  registry.add(std::make_shared<NackResponderBuilder>());
  registry.add(std::make_shared<ReportReceiverBuilder>());
  registry.add(std::make_shared<ReportSenderBuilder>());
  registry.add(std::make_shared<TwccReceiverBuilder>());
}

// Separate from the defaults, which add the TWCC receiver but not this sequence writer; a caller
// wanting both makes both calls.
void add_transport_sequence_numbering(InterceptorRegistry& registry) {
  registry.add(std::make_shared<TwccSequenceWriterBuilder>());
}

}  // namespace rtc
