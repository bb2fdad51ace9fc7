// The seam between a Link and its value streaming: the per-Link streaming
// state, made with the Link (Link.cpp) and ended with it, and the cache lookup
// behind Link::getStreamValue, which the entity get procedure
// (EntityClass.cpp) asks before it sends a request. LinkStream.cpp defines
// all of it.
#ifndef ORVEX_CPP_STREAM_CACHE_H
#define ORVEX_CPP_STREAM_CACHE_H

#include <cstdint>

#include "Link.h"

namespace orvex::cpp {

// The streaming state of one Link (stream table, stream lock, delivery ring,
// dispatch thread), defined in cpp/stream_table.h; the rest of the class layer
// holds it only through the calls below.
struct StreamState;

// Makes the streaming state of a new Link; null when memory is short (the Link then streams nothing).
StreamState* streamStateCreate(Vantrel::Orvex::Link::State& link);
// Removes the stream filter from the engine link the Link holds, before the Link releases it (disconnect):
// another holder may keep that engine link running, and its reader must not reach this Link any more. The table
// stays; the next registration installs the filter on whatever link is open then. Harmless without a filter.
void streamLinkClosing(Vantrel::Orvex::Link::State& link);
// Turns streaming off for a Link being destroyed (the user filter removed while the link is open, the
// dispatch thread joined) and frees its state; link.stream becomes null. Harmless when it is null.
void streamStateDestroy(Vantrel::Orvex::Link::State& link);
// The cached value of one concrete key: aErrNone (fresh), aErrStreamStale (value written all the same),
// aErrNotFound when the key is not streamed (the caller then asks the module).
aErr streamCacheLookup(Vantrel::Orvex::Link::State& link, uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                       uint8_t subindex, uint32_t* value);

} // namespace orvex::cpp

#endif
