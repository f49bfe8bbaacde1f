// The cookie jar: kept across service instances in a private file.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "http_test_support.hpp"

namespace zor::http::testing {
namespace {

// Two Set-Cookie lines: sid has a Max-Age and so persists, session_only has none. Both go out
// while the first service lives. Only sid is written to the jar, and a second service reading the
// same file sends sid even when the page supplies its own cookie header.
TEST(HttpCookieJar, CookiesSurviveANewServiceAndThePageCannotForgeThem) {
    ProxyEnvironmentGuard proxies;
    TempDir dir;
    TestServer server([](SoupServerMessage* message, const std::string& path) {
        if (path == "/login") {
            soup_message_headers_append(soup_server_message_get_response_headers(message),
                                        "Set-Cookie", "sid=abc123; Max-Age=3600; Path=/");
            soup_message_headers_append(soup_server_message_get_response_headers(message),
                                        "Set-Cookie", "session_only=1; Path=/");
        }
        answer(message, 200, "ok");
    });
    HttpServiceOptions options;
    // The nested and cache directories do not exist in the fresh temp dir, so the stat below
    // succeeds only if the service creates the missing parents.
    options.cookie_jar_path = dir.path() + "/nested/cache/cookies.txt";

    {
        auto first = make_service(options);
        ASSERT_TRUE(first);
        auto login =
            fetch_now(*first, loopback_scope(), {.method = "POST", .url = server.url("/login")});
        ASSERT_TRUE(login) << login.error();
        auto same_run =
            fetch_now(*first, loopback_scope(), {.method = "GET", .url = server.url("/me")});
        ASSERT_TRUE(same_run) << same_run.error();
        auto cookie = find_header(server.requests().back().headers, "Cookie");
        ASSERT_TRUE(cookie);
        EXPECT_NE(cookie->find("sid=abc123"), std::string::npos) << *cookie;
        EXPECT_NE(cookie->find("session_only=1"), std::string::npos) << *cookie;
    }

    // Checked after the inner block has destroyed the first service; 0600 leaves read and write to
    // the owner only.
    struct stat info {};
    ASSERT_EQ(::stat(options.cookie_jar_path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(*options.cookie_jar_path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("abc123"), std::string::npos);
    EXPECT_EQ(text.str().find("session_only"), std::string::npos);

    auto second = make_service(options);
    ASSERT_TRUE(second);
    auto later = fetch_now(
        *second, loopback_scope(),
        {.method = "GET", .url = server.url("/me"), .headers = {{"cookie", "sid=forged"}}});
    ASSERT_TRUE(later) << later.error();
    // Exact equality: the forged sid and the first service's session_only cookie are both absent.
    EXPECT_EQ(find_header(server.requests().back().headers, "Cookie"), "sid=abc123");
}

// The window does not wait for the session: nothing is opened until it is needed.
TEST(HttpCookieJar, NothingIsOpenedBeforeTheServiceIsUsed) {
    TempDir dir;
    HttpServiceOptions options;
    options.cookie_jar_path = dir.path() + "/cookies.txt";
    HttpService service(options);
    struct stat info {};
    EXPECT_NE(::stat(options.cookie_jar_path->c_str(), &info), 0);
    // Constructing the service leaves the file absent; this first use runs the setup that creates
    // it.
    EXPECT_FALSE(service.setup_error());
    EXPECT_EQ(::stat(options.cookie_jar_path->c_str(), &info), 0);
}

// A jar file that already exists with 0644 is narrowed to 0600 when the service is made, not only
// files the service creates.
TEST(HttpCookieJar, AnExistingJarFileIsMadePrivate) {
    TempDir dir;
    const std::string path = dir.path() + "/cookies.txt";
    { std::ofstream touch(path); }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    HttpServiceOptions options;
    options.cookie_jar_path = path;
    ASSERT_TRUE(make_service(options));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zor::http::testing
