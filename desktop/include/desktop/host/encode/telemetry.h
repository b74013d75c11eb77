// The telemetry queue from the encode thread to the host's control-text task: eight texts, each
// one JSON document. The encode thread never waits: a text that finds the queue full, or the
// receiver gone, is dropped without a trace.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <runtime/channel.h>

namespace kelvora {

inline constexpr std::size_t kTelemetryQueueCapacity = 8;

using TelemetryTx = runtime::Sender<std::string>;
using TelemetryRx = runtime::Receiver<std::string>;

// A new telemetry queue of kTelemetryQueueCapacity places.
std::pair<TelemetryTx, TelemetryRx> make_telemetry_queue();

// Offers one text without waiting; true when it was queued.
bool put_telemetry(const TelemetryTx& tx, std::string text);

}  // namespace kelvora
