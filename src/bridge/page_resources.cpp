/*
 * Empties the process-wide file handle table, kept listings and kept texts, then clears the given
 * ticket store, which raises its generation.
 */
#include "bridge/page_resources.hpp"

#include "services/fs/handle_table.hpp"
#include "services/fs/listing_changes.hpp"
#include "services/fs/pieced_text.hpp"

namespace zor::bridge {

void release_page_resources(TicketStore& tickets) {
    services::fs::handle_table().clear();
    services::fs::kept_listings().clear();
    services::fs::kept_texts().clear();
    tickets.clear();
}

}  // namespace zor::bridge
