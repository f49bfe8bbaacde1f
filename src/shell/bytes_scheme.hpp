// The byte channel: the page fetches native bytes and stages request bodies on a scheme of its own,
// because script messages cannot carry bytes efficiently.
#pragma once

#include <webkit2/webkit2.h>

#include "bridge/ticket_store.hpp"

namespace zor::shell {

// GET <scheme>://bridge/get/<ticket> answers the bytes of a native answer under that ticket, once.
// POST <scheme>://bridge/put/<ticket> stores the body under a put ticket the page was given over
// the message channel (for a body of a declared size, so the store's limits hold before it is
// sent), and answers the staged body's ticket.
// The addresses carry single-use tickets only, never the bridge's secret: page script can observe
// them (a response passes through promise resolution, which script can hook).
void register_bytes_scheme(WebKitWebContext* context, bridge::TicketStore& tickets);

}  // namespace zor::shell
