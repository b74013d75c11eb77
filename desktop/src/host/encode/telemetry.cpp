// The encode thread's non-waiting telemetry hand-over.
#include "desktop/host/encode/telemetry.h"

namespace kelvora {

std::pair<TelemetryTx, TelemetryRx> make_telemetry_queue() { return runtime::channel<std::string>(kTelemetryQueueCapacity); }

bool put_telemetry(const TelemetryTx& tx, std::string text) { return !tx.try_send(std::move(text)).has_value(); }

}  // namespace kelvora
