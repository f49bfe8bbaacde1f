// open_external_url: the opener check decides, and only admitted addresses reach the launcher.
#include "services/opener/opener_operations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zor::services {
namespace {

Scope opener_scope() {
    Scope scope;
    scope.allowed_urls = {"mailto:*", "tel:*", "http://*", "https://*"};
    return scope;
}

class OpenExternalUrl : public ::testing::Test {
  protected:
    // Registers the operation with a fake launcher. It records every URL it is given and calls
    // `done` synchronously, failing with launch_failure_ when that is set.
    void SetUp() override {
        register_opener_operations(table_, [this](const std::string& url, LaunchDone done) {
            launched_.push_back(url);
            done(launch_failure_ ? zor::Result<void>(zor::fail(*launch_failure_))
                                 : zor::Result<void>());
        });
    }

    // The fake launcher answers at once, so `done` has run when this returns.
    zor::Result<OperationOutput> call(Json args) {
        // Each call checks that the operation is registered under the "opener" service, then runs
        // it with opener_scope.
        const OperationTable::Entry* entry = table_.find("open_external_url");
        EXPECT_TRUE(entry);
        if (!entry) return zor::fail("not registered");
        EXPECT_EQ(entry->service, "opener");
        std::optional<zor::Result<OperationOutput>> out;
        entry->run(OperationInput{std::move(args), std::nullopt, opener_scope()},
                   [&out](zor::Result<OperationOutput> result) { out.emplace(std::move(result)); });
        // A missing answer turns into a "no answer" failure, so the test fails instead of reading
        // an empty optional.
        EXPECT_TRUE(out.has_value());
        return out ? std::move(*out) : zor::Result<OperationOutput>(zor::fail("no answer"));
    }

    OperationTable table_;
    std::vector<std::string> launched_;
    std::optional<std::string> launch_failure_;
};

// Each allowed scheme opens and answers null. An explicit null "with" counts as absent, and the
// launcher receives the addresses unchanged and in order.
TEST_F(OpenExternalUrl, WebMailAndTelephoneAddressesAreOpened) {
    const char* addresses[] = {"https://orvane.example/auth/reset-password",
                               "mailto:support@orvane.example", "tel:+4912345",
                               "http://orvane.example/"};
    for (const char* address : addresses) {
        auto out = call(Json{{"url", address}, {"with", nullptr}});
        ASSERT_TRUE(out) << address << ": " << out.error();
        EXPECT_TRUE(out->value.is_null());
    }
    EXPECT_EQ(launched_, std::vector<std::string>(std::begin(addresses), std::end(addresses)));
}

// file: and javascript: are outside the scope, and upper-case HTTPS fails the case-sensitive
// match. A non-null "with" is refused with the same message even for an allowed address.
TEST_F(OpenExternalUrl, RefusedAddressesAreNeverLaunched) {
    const struct {
        Json args;
        const char* error;
    } cases[] = {
        {Json{{"url", "file:///x"}}, "Not allowed to open url file:///x"},
        {Json{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
        {Json{{"url", "HTTPS://orvane.example/"}},
         "Not allowed to open url HTTPS://orvane.example/"},
        {Json{{"url", "https://orvane.example/"}, {"with", "firefox"}},
         "Not allowed to open url https://orvane.example/"},
    };
    for (const auto& c : cases) {
        auto out = call(c.args);
        ASSERT_FALSE(out) << c.args.dump();
        EXPECT_EQ(out.error(), c.error);
    }
    EXPECT_TRUE(launched_.empty());
}

TEST_F(OpenExternalUrl, MalformedArgumentsAreRejected) {
    // These are a non-object, a missing url, a non-string url and a non-string "with". Each is
    // rejected with the operation's name as prefix and never reaches the launcher.
    for (const Json& args : {Json::array(), Json{{"with", nullptr}}, Json{{"url", 3}},
                             Json{{"url", "https://a/"}, {"with", 1}}}) {
        auto out = call(args);
        ASSERT_FALSE(out) << args.dump();
        EXPECT_TRUE(out.error().starts_with("open_external_url: ")) << out.error();
    }
    EXPECT_TRUE(launched_.empty());
}

// The launcher's failure text is passed through as the whole error, with no prefix added.
TEST_F(OpenExternalUrl, ALaunchFailureIsReportedAsText) {
    launch_failure_ = "No application is registered as handling this file";
    auto out = call(Json{{"url", "https://orvane.example/"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), *launch_failure_);
}

}  // namespace
}  // namespace zor::services
