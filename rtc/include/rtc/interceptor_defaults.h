#pragma once
// The interceptors every peer connection of this stack carries, added to its registry. The media engine's
// side of them (the "nack", "nack pli" and "transport-cc" feedback types, the transport-wide
// sequence-number extension) is registered with the codecs.
#include "rtc/interceptor_registry.h"

namespace rtc {

// Adds, in this order: the NACK generator and responder, receiver and sender reports, and transport-wide
// feedback for received packets.
void add_default_interceptors(InterceptorRegistry& registry);

// Adds the writer of transport-wide sequence numbers. Add it last, so that it numbers every outgoing packet
// before any other interceptor sees it.
void add_transport_sequence_numbering(InterceptorRegistry& registry);

}  // namespace rtc
