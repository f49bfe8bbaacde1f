#include "bridge/page_resources.hpp"

#include "services/fs/handle_table.hpp"

namespace zor::bridge {

void release_page_resources(TicketStore& tickets) {
    services::fs::handle_table().clear();
    tickets.clear();
}

}  // namespace zor::bridge
