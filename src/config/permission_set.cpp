// The permission set compiled into the program: one capability for the window "main", pages from
// the application's own origin only.
#include "permissions/permission_set.hpp"

#include "config/app_config.hpp"

namespace zor::permissions {
namespace {

using Base = zor::PathEntry::Base;

Grant grant(const char* service, const char* operation,
            std::vector<zor::PathEntry> allowed_paths = {}) {
    return Grant{
        .service = service,
        .operation = operation,
        .windows = {"main"},
        .origin = OriginKind::Local,
        .allowed_paths = std::move(allowed_paths),
        .denied_paths = {},
    };
}

// The ledger's directory and what lies inside it; nothing else is written.
std::vector<zor::PathEntry> ledger_directory() {
    return {{Base::AppLocalData, ""}, {Base::AppLocalData, "**"}};
}

}  // namespace

PermissionSet build_permission_set(bool local_service) {
    PermissionSet set;
    set.grants = {
        grant("fs", "file_exists"),
        grant("fs", "list_directory"),
        grant("fs", "file_info"),
        grant("fs", "scan_folder"),
        grant("fs", "open_file"),
        grant("fs", "read_file_bytes"),
        // Only content that a path-checked read_file_bytes kept can be named here.
        grant("fs", "bytes_digest"),
        grant("fs", "read_file_text"),
        grant("fs", "write_file_text", ledger_directory()),
        grant("fs", "make_directory", ledger_directory()),
        // Setting a damaged ledger aside, and the lock beside the ledger.
        grant("fs", "rename_file", ledger_directory()),
        grant("fs", "lock_file", ledger_directory()),
        grant("resources", "close_handle"),
        grant("path", "resolve_base_directory"),
        grant("path", "join_path"),
        grant("http", "http_fetch"),
        grant("opener", "open_external_url"),
        // The session's own keyring item; which item is fixed by the shell, not by the page.
        grant("secret", "secret_load"),
        grant("secret", "secret_store"),
        grant("secret", "secret_clear"),
    };
    set.fs_allowed = {
        {Base::LocalData, "Zor/Saved/Demos"},
        {Base::LocalData, "Zor/Saved/Demos/**"},
        {Base::AppLocalData, ""},
        {Base::AppLocalData, "**"},
        {Base::Home, "**/steamapps/compatdata/3300770/**"},
        {Base::Root, "/var/home/**/steamapps/compatdata/3300770/**"},
        {Base::Root, "/run/media/**/steamapps/compatdata/3300770/**"},
        {Base::Root, "/media/**/steamapps/compatdata/3300770/**"},
        {Base::Root, "/mnt/**/steamapps/compatdata/3300770/**"},
    };
    // Plain HTTP on loopback exists for the substitute service; a production build has no use
    // for it.
    if (local_service) set.http_allowed = {"http://localhost:3000/**", "http://127.0.0.1:3000/**"};
    set.http_allowed.push_back("https://**");
    set.opener_allowed = {"mailto:*", "tel:*", "http://*", "https://*"};
    return set;
}

const PermissionSet& permission_set() {
    static const PermissionSet set = build_permission_set(zor::config::kLocalServiceBuild);
    return set;
}

}  // namespace zor::permissions
