// The keyring operations where no Secret Service answers: refused arguments, no bus at all, and a
// bus whose Secret Service activation never completes. (A real Secret Service is exercised end to
// end.) Each test sets the session bus address, so each runs in its own process under CTest.
#include "services/secret/secret_operations.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/glib_handles.hpp"

namespace zor::secret {
namespace {

class SecretOperationsTest : public ::testing::Test {
  protected:
    SecretOperationsTest()
        : operations_(Keyring(KeyringOptions{.connect_timeout_ms = 300, .call_timeout_ms = 2000}),
                      [this](const std::string& line) { warnings_.push_back(line); }) {
        register_secret_operations(table_, operations_);
    }

    // Runs the operation on the main loop until it answers (or a guard of 10 s passes).
    zor::Result<OperationOutput> call(const char* name, Json args = Json::object()) {
        const OperationTable::Entry* entry = table_.find(name);
        EXPECT_TRUE(entry);
        if (!entry) return zor::fail("not registered");
        EXPECT_EQ(entry->service, "secret");
        std::optional<zor::Result<OperationOutput>> out;
        GMainLoopHandle loop(g_main_loop_new(nullptr, FALSE));
        entry->run(OperationInput{std::move(args), std::nullopt, Scope{}},
                   [&out, &loop](zor::Result<OperationOutput> result) {
                       out.emplace(std::move(result));
                       g_main_loop_quit(loop.get());
                   });
        if (!out) {
            const guint guard = g_timeout_add_seconds(
                10,
                [](gpointer data) {
                    return g_main_loop_quit(static_cast<GMainLoop*>(data)), G_SOURCE_REMOVE;
                },
                loop.get());
            g_main_loop_run(loop.get());
            if (out) g_source_remove(guard);
        }
        EXPECT_TRUE(out.has_value()) << name << " never answered";
        return out ? std::move(*out) : zor::Result<OperationOutput>(zor::fail("no answer"));
    }

    OperationTable table_;
    std::vector<std::string> warnings_;
    SecretOperations operations_;
};

TEST_F(SecretOperationsTest, StoreRefusesWhatIsNotASessionText) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);
    const struct {
        Json args;
        const char* error;
    } cases[] = {
        {Json::object(), "secret_store: secret must be a string"},
        {Json{{"secret", 42}}, "secret_store: secret must be a string"},
        {Json::array({"x"}), "secret_store: secret must be a string"},
        {Json{{"secret", ""}}, "secret_store: secret must not be empty"},
        {Json{{"secret", std::string(kMaxSecretBytes + 1, 'a')}},
         "secret_store: secret is larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto out = call("secret_store", c.args);
        ASSERT_FALSE(out) << c.args.dump().substr(0, 40);
        EXPECT_EQ(out.error(), c.error);
    }
    // Refused before any attempt to reach a keyring.
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(SecretOperationsTest, WithoutASessionBusEveryCallAnswersUnavailableAndWarnsOnce) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);
    const std::pair<const char*, Json> calls[] = {
        {"secret_load", Json::object()},
        {"secret_store", Json{{"secret", R"({"accessToken":"a"})"}}},
        {"secret_clear", Json::object()},
        {"secret_load", Json::object()},
    };
    for (const auto& [name, args] : calls) {
        auto out = call(name, args);
        ASSERT_TRUE(out) << name << ": " << out.error();
        EXPECT_EQ(out->value["status"], "unavailable") << name;
        EXPECT_FALSE(out->value["reason"].get<std::string>().empty()) << name;
        EXPECT_FALSE(out->value.contains("secret"));
    }
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(warnings_[0].starts_with("warning: no keyring is available ("));
    EXPECT_TRUE(
        warnings_[0].ends_with("); the session's tokens are kept unencrypted in local storage"));
}

// A private bus on which the Secret Service is activatable but never starts answering; with
// `deaf`, a bus whose policy drops even the answer to the client's greeting.
class StalledBus {
  public:
    explicit StalledBus(bool deaf) {
        dir_ = GCharHandle(g_dir_make_tmp("orvane-stalled-bus-XXXXXX", nullptr));
        const std::string dir = dir_.get();
        g_mkdir((dir + "/services").c_str(), 0700);
        std::ofstream(dir + "/services/org.freedesktop.secrets.service")
            << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 3\n";
        socket_ = dir + "/bus";
        std::ofstream(dir + "/bus.conf")
            << "<busconfig><type>session</type><listen>unix:path=" << socket_
            << "</listen><auth>EXTERNAL</auth><servicedir>" << dir
            << "/services</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/>"
            << (deaf ? "" : "<allow eavesdrop=\"true\"/>")
            << "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string config = dir + "/bus.conf";
        GErrorHandle error;
        daemon_ = GObjectHandle<GSubprocess>::adopt(
            g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                           G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                             error.out(), "dbus-daemon", "--config-file",
                             config.c_str(), "--nofork", "--nopidfile", nullptr));
        for (int i = 0; i < 100 && !g_file_test(socket_.c_str(), G_FILE_TEST_EXISTS); ++i)
            g_usleep(50 * 1000);
    }
    ~StalledBus() {
        if (!daemon_) return;
        // Waited for, so no daemon outlives the test (it would hold the test runner's output open).
        g_subprocess_send_signal(daemon_.get(), SIGKILL);
        g_subprocess_wait(daemon_.get(), nullptr, nullptr);
    }
    bool up() const { return daemon_ && g_file_test(socket_.c_str(), G_FILE_TEST_EXISTS); }
    std::string address() const { return "unix:path=" + socket_; }

  private:
    GCharHandle dir_;
    std::string socket_;
    GObjectHandle<GSubprocess> daemon_;
};

class SecretOperationsStalled : public SecretOperationsTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(SecretOperationsStalled, IsAnsweredUnavailableWithinTheConnectTimeout) {
    StalledBus bus(GetParam());
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);

    const gint64 started = g_get_monotonic_time();
    auto out = call("secret_load");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->value, (Json{{"status", "unavailable"},
                                {"reason", "no Secret Service answered within 300 ms"}}));
    EXPECT_EQ(warnings_.size(), 1u);
    // Not a timing assertion: only that the bound ended it, not the test's 10 s guard.
    EXPECT_LT(g_get_monotonic_time() - started, 9 * G_USEC_PER_SEC);
}

INSTANTIATE_TEST_SUITE_P(Buses, SecretOperationsStalled, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "HandshakeNeverAnswered"
                                                           : "ActivationNeverAnswers");
                         });

}  // namespace
}  // namespace zor::secret
