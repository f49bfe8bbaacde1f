// What a page holds on the native side, released when another page takes its place.
#pragma once

#include "bridge/ticket_store.hpp"

namespace zor::bridge {

// Closes every open file and drops kept contents, folder listings and texts kept for the page, and
// bytes waiting to cross: a reloaded page cannot name any of them again, so nothing else would
// ever release them.
void release_page_resources(TicketStore& tickets);

}  // namespace zor::bridge
