// The byte channel: the page fetches native bytes and stages request bodies on a scheme of its own,
// because script messages cannot carry bytes efficiently.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "bridge/ticket_store.hpp"

namespace zor::shell {

// GET  <scheme>://bridge/<secret>/get/<ticket> answers the bytes under that ticket (once).
// POST <scheme>://bridge/<secret>/put          stores the body and answers its ticket.
void register_bytes_scheme(WebKitWebContext* context, bridge::TicketStore& tickets,
                           const std::string& secret);

}  // namespace zor::shell
