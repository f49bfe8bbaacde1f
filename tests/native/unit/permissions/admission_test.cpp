#include "permissions/admission.hpp"

#include <gtest/gtest.h>

#include "permissions/address_scope.hpp"
#include "permissions/opener_scope.hpp"
#include "permissions/permission_set.hpp"

namespace zor::permissions {
namespace {

using Base = zor::PathEntry::Base;

TEST(Admission, GrantsTheInterfaceOperationsToTheMainWindowOnly) {
    const char* granted[] = {"file_exists",       "list_directory",
                             "file_info",         "open_file",
                             "read_file_bytes",   "read_file_text",
                             "write_file_text",   "make_directory",
                             "close_handle",      "resolve_base_directory",
                             "join_path",         "http_fetch",
                             "open_external_url", "scan_folder"};
    for (const char* operation : granted) {
        EXPECT_TRUE(admit(permission_set(), operation, "main", true).ok()) << operation;
        // Another window, another origin, or the label in another case: nothing.
        for (const char* label : {"Main", "main2", "", "other"})
            EXPECT_FALSE(admit(permission_set(), operation, label, true).ok())
                << operation << " in " << label;
        EXPECT_FALSE(admit(permission_set(), operation, "main", false).ok()) << operation;
    }
}

TEST(Admission, RefusesWhatCouldRemoveRenameOrWriteElsewhere) {
    for (const char* operation :
         {"remove", "rename", "copy_file", "write_file", "truncate", "write", "seek", "read",
          "fstat", "watch", "zor_demos_folder", "FILE_EXISTS", "file_exists "}) {
        auto refused = admit(permission_set(), operation, "main", true);
        ASSERT_FALSE(refused.ok()) << operation;
        EXPECT_EQ(refused.error(), std::string("Command ") + operation + " not allowed by ACL");
    }
    auto remote = admit(permission_set(), "file_exists", "main", false);
    ASSERT_FALSE(remote.ok());
    EXPECT_EQ(remote.error(), "Command file_exists not allowed by ACL");
}

TEST(Admission, HandsEachServiceItsScope) {
    auto read = admit(permission_set(), "read_file_bytes", "main", true);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->allowed_paths.size(), 9u);
    EXPECT_TRUE(read->allowed_urls.empty());

    // Writes are held to their own patterns: the ledger folder only, never the game's prefix.
    auto write = admit(permission_set(), "write_file_text", "main", true);
    ASSERT_TRUE(write.ok());
    ASSERT_EQ(write->allowed_paths.size(), 2u);
    EXPECT_EQ(write->allowed_paths[0].base, Base::AppLocalData);
    EXPECT_EQ(write->allowed_paths[0].pattern, "");
    EXPECT_EQ(write->allowed_paths[1].pattern, "**");

    auto http = admit(permission_set(), "http_fetch", "main", true);
    ASSERT_TRUE(http.ok());
    EXPECT_EQ(http->allowed_urls,
              (std::vector<std::string>{"http://localhost:3000/**", "http://127.0.0.1:3000/**",
                                        "https://**"}));
    EXPECT_TRUE(http->allowed_paths.empty());

    auto opener = admit(permission_set(), "open_external_url", "main", true);
    ASSERT_TRUE(opener.ok());
    EXPECT_EQ(opener->allowed_urls,
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

    auto join = admit(permission_set(), "join_path", "main", true);
    ASSERT_TRUE(join.ok());
    EXPECT_TRUE(join->allowed_paths.empty());
    EXPECT_TRUE(join->allowed_urls.empty());
}

TEST(Admission, OnlyALocalBuildReachesTheSubstituteServiceOnLoopback) {
    const struct {
        const char* url;
        bool local;
        bool production;
    } cases[] = {
        {"http://127.0.0.1:3000/api/process-replay", true, false},
        {"http://localhost:3000/api/auth/login", true, false},
        {"https://stats.orvane.gg/api/process-replay", true, true},
        {"http://stats.orvane.gg/api/process-replay", false, false},
    };
    const PermissionSet local = build_permission_set(true);
    const PermissionSet production = build_permission_set(false);
    auto local_scope = admit(local, "http_fetch", "main", true);
    auto production_scope = admit(production, "http_fetch", "main", true);
    ASSERT_TRUE(local_scope.ok());
    ASSERT_TRUE(production_scope.ok());
    for (const auto& c : cases) {
        EXPECT_EQ(check_address(*local_scope, c.url).ok(), c.local) << c.url;
        auto refused = check_address(*production_scope, c.url);
        EXPECT_EQ(refused.ok(), c.production) << c.url;
        if (!c.production) {
            EXPECT_EQ(refused.error(),
                      std::string("url not allowed on the configured scope: ") + c.url);
        }
    }
    // Everything else is the same in both.
    EXPECT_EQ(local.grants.size(), production.grants.size());
    EXPECT_EQ(local.fs_allowed.size(), production.fs_allowed.size());
    EXPECT_EQ(local.opener_allowed, production.opener_allowed);
}

TEST(Admission, MatchesWindowPatternsAndOriginKinds) {
    PermissionSet set;
    set.grants = {
        {"path", "join_path", {"tool-*"}, OriginKind::Local, {}, {}},
        {"path", "resolve_base_directory", {"main"}, OriginKind::Remote, {}, {}},
    };
    EXPECT_TRUE(admit(set, "join_path", "tool-1", true).ok());
    EXPECT_FALSE(admit(set, "join_path", "main", true).ok());
    EXPECT_FALSE(admit(set, "join_path", "tool-1", false).ok());
    EXPECT_TRUE(admit(set, "resolve_base_directory", "main", false).ok());
    EXPECT_FALSE(admit(set, "resolve_base_directory", "main", true).ok());
}

TEST(OpenerScope, OpensWebMailAndPhoneLinksOnly) {
    auto scope = admit(permission_set(), "open_external_url", "main", true);
    ASSERT_TRUE(scope.ok());
    const std::pair<const char*, bool> cases[] = {
        {"mailto:support@example.com", true},
        {"tel:+15550100", true},
        {"https://orvane.example/auth/reset-password", true},
        {"http://localhost:3000/api/steam/login?desktop=1", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://orvane.example/", false},
        {"ftp://example.com/x", false},
        {"", false},
    };
    for (const auto& [url, admitted] : cases) {
        auto result = check_opener(*scope, url, std::nullopt);
        EXPECT_EQ(result.ok(), admitted) << url;
        if (!admitted) {
            EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + url);
        }
    }
}

TEST(OpenerScope, RefusesMailThatWouldAttachAFile) {
    auto scope = admit(permission_set(), "open_external_url", "main", true);
    ASSERT_TRUE(scope.ok());
    const std::pair<const char*, bool> cases[] = {
        {"mailto:a@example.com?attach=/home/u/.ssh/id_rsa", false},
        {"mailto:a@example.com?subject=hi&ATTACH=file:///etc/passwd", false},
        {"mailto:a@example.com?body=x;Attach=/etc/shadow", false},
        {"mailto:a@example.com?%61ttach=/etc/passwd", false},
        {"mailto:a@example.com?attachment=/etc/passwd", false},
        {"mailto:?to=a@example.com&attach", false},
        {"mailto:a@example.com?subject=attach%20the%20replay&body=attach=it", true},
        {"mailto:attach@example.com", true},
        // A mail program may read fields past the fragment mark, or after decoding the whole
        // address once or twice.
        {"mailto:p@example.com?subject=hi#&attach=/etc/passwd", false},
        {"mailto:a@example.com?subject=hi#attach=x", false},
        {"mailto:a@example.com#?attach=/etc/passwd", false},
        {"mailto:a@example.com%3Fattach=/etc/passwd", false},
        {"mailto:a@example.com?subject=hi%26attach%3D/etc/passwd", false},
        {"mailto:a@example.com?%2561ttach=/etc/passwd", false},
        {"mailto:a@example.com%3Fattach%00", false},
        {"mailto:a@example.com?subject=%2561ttach%2520me", true},
        {"mailto:a@example.com?subject=100%", true},
        {"https://example.com/?attach=/etc/passwd", true},
    };
    for (const auto& [url, admitted] : cases) {
        auto result = check_opener(*scope, url, std::nullopt);
        EXPECT_EQ(result.ok(), admitted) << url;
        if (!admitted) {
            EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + url);
        }
    }
}

TEST(OpenerScope, RefusesANamedApplicationAndDeniedEntries) {
    auto scope = admit(permission_set(), "open_external_url", "main", true);
    ASSERT_TRUE(scope.ok());
    EXPECT_FALSE(check_opener(*scope, "https://example.com/", "firefox").ok());

    scope->denied_urls = {"https://blocked.example/*"};
    EXPECT_FALSE(check_opener(*scope, "https://blocked.example/x", std::nullopt).ok());
    EXPECT_TRUE(check_opener(*scope, "https://open.example/x", std::nullopt).ok());
}

}  // namespace
}  // namespace zor::permissions
