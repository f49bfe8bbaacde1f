// The keyring operations: refused arguments, no bus at all, a bus whose Secret Service activation
// never completes, and the desktop's keyring daemon locked under them. Each test sets the session
// bus address, so each runs in its own process under CTest.
#include "services/secret/secret_operations.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/glib_handles.hpp"

namespace zor::secret {
namespace {

class SecretOperationsTest : public ::testing::Test {
  protected:
    // Short connect and call timeouts keep the unavailable paths quick; the 300 ms appears
    // verbatim in the stalled-bus reason. operations_ is declared after table_ and warnings_, so
    // both exist when it is built and when the constructor registers it.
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
        // An operation may answer before run returns. In that case `out` is already set and the
        // loop is not started at all.
        entry->run(OperationInput{std::move(args), std::nullopt, Scope{}},
                   [&out, &loop](zor::Result<OperationOutput> result) {
                       out.emplace(std::move(result));
                       g_main_loop_quit(loop.get());
                   });
        // Quitting a loop that is not running does not stop a later g_main_loop_run, so the loop
        // runs only when no answer came synchronously. Otherwise it would wait out the full guard.
        if (!out) {
            const guint guard = g_timeout_add_seconds(
                10,
                [](gpointer data) {
                    // The comma expression quits the loop and returns G_SOURCE_REMOVE, so the
                    // guard fires at most once.
                    return g_main_loop_quit(static_cast<GMainLoop*>(data)), G_SOURCE_REMOVE;
                },
                loop.get());
            g_main_loop_run(loop.get());
            // The guard is removed only after an answer. If it fired, it has already removed
            // itself, and removing it again would be an error.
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
    // The bus address points nowhere, but every case must be refused on its arguments before that
    // matters.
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
        // The dump is cut to 40 characters so the oversized case does not flood the failure
        // output.
        ASSERT_FALSE(out) << c.args.dump().substr(0, 40);
        EXPECT_EQ(out.error(), c.error);
    }
    // Refused before any attempt to reach a keyring.
    EXPECT_TRUE(warnings_.empty());
}

// Each call must succeed, not fail, with status "unavailable", a non-empty reason and no secret.
// Only the first one adds a warning line, which has a fixed opening and ending.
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
    // The service file makes org.freedesktop.secrets activatable by a process that only sleeps and
    // never takes the name, so activation stays pending. The bus listens on a socket inside the
    // temporary directory.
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
        // --nofork keeps the daemon as the spawned process itself, so the destructor's SIGKILL and
        // wait reach it.
        daemon_ = GObjectHandle<GSubprocess>::adopt(
            g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                           G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                             error.out(), "dbus-daemon", "--config-file",
                             config.c_str(), "--nofork", "--nopidfile", nullptr));
        // Polls up to 100 times at 50 ms, about 5 s, for the socket file; up() reports whether it
        // appeared.
        for (int i = 0; i < 100 && !g_file_test(socket_.c_str(), G_FILE_TEST_EXISTS); ++i)
            g_usleep(50 * 1000);
    }
    ~StalledBus() {
        // If the daemon never spawned, there is nothing to kill.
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

// The parameter is StalledBus's `deaf` flag.
class SecretOperationsStalled : public SecretOperationsTest,
                                public ::testing::WithParamInterface<bool> {};

// Both kinds of stall must end in "unavailable" with the reason naming the fixture's 300 ms
// connect timeout, plus one warning.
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

// false runs the activation stall and true the unanswered greeting; the names below say which.
INSTANTIATE_TEST_SUITE_P(Buses, SecretOperationsStalled, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "HandshakeNeverAnswered"
                                                           : "ActivationNeverAnswers");
                         });

// The desktop's keyring daemon on a private bus in a temporary home, its login keyring made and
// unlocked with a known password, and a stand-in for the desktop's unlock prompt that counts the
// prompts and dismisses each one, as a user who is away would.
class KeyringDaemon {
  public:
    // The environment is set before any child starts, so every child inherits the temporary home,
    // runtime directory and private bus, and so does has_owner's connection. The keyring daemon
    // reads kPassword on stdin to make and unlock its login keyring.
    KeyringDaemon() {
        dir_ = GCharHandle(g_dir_make_tmp("orvane-keyring-XXXXXX", nullptr));
        const std::string dir = dir_.get();
        for (const char* sub : {"/home", "/run"}) g_mkdir((dir + sub).c_str(), 0700);
        socket_ = dir + "/bus";
        std::ofstream(dir + "/bus.conf")
            << "<busconfig><type>session</type><listen>unix:path=" << socket_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
               "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
               "own=\"*\"/></policy></busconfig>\n";
        g_setenv("HOME", (dir + "/home").c_str(), TRUE);
        g_setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), TRUE);
        g_setenv("XDG_DATA_HOME", (dir + "/home/.local/share").c_str(), TRUE);
        g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_).c_str(), TRUE);
        bus_ = spawn({"dbus-daemon", "--config-file", (dir + "/bus.conf").c_str(), "--nofork",
                      "--nopidfile"});
        // The bus socket must exist before the daemons that connect to it are started: up to 100
        // tries at 50 ms.
        for (int i = 0; i < 100 && !g_file_test(socket_.c_str(), G_FILE_TEST_EXISTS); ++i)
            g_usleep(50 * 1000);
        daemon_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  kPassword);
        // The prompter's stdout goes to the prompts file that prompts() reads.
        prompter_ = spawn({ZOR_KEYRING_HELPER, "prompter"}, std::nullopt, dir + "/prompts");
        // Waits up to 200 × 50 ms, about 10 s, for both names to have owners on the bus.
        for (int i = 0; i < 200 && !(has_owner("org.freedesktop.secrets") &&
                                     has_owner("org.gnome.keyring.SystemPrompter"));
             ++i)
            g_usleep(50 * 1000);
    }
    ~KeyringDaemon() {
        // Waited for, so none outlives the test.
        for (auto* process : {&prompter_, &daemon_, &bus_}) {
            if (!*process) continue;
            g_subprocess_send_signal(process->get(), SIGKILL);
            g_subprocess_wait(process->get(), nullptr, nullptr);
        }
    }

    bool up() const {
        return has_owner("org.freedesktop.secrets") &&
               has_owner("org.gnome.keyring.SystemPrompter");
    }
    // How many times the daemon asked the user to unlock it.
    int prompts() const {
        std::ifstream in(std::string(dir_.get()) + "/prompts");
        std::string line;
        int count = 0;
        while (std::getline(in, line)) count += line == "prompt";
        return count;
    }
    // lock and unlock succeed only when the helper spawns and exits with success; unlock feeds the
    // keyring password on stdin.
    bool lock() const { return helper("lock", ""); }
    bool unlock() const { return helper("unlock", kPassword); }

  private:
    static constexpr const char* kPassword = "pw\n";

    // stdin is a pipe only when input is given. stdout is silenced unless an output path is given,
    // in which case it goes to that file. stderr is always silenced. The input is written in full
    // and stdin then closed, so the child sees end of input. A failed spawn returns an empty
    // handle.
    static GObjectHandle<GSubprocess> spawn(std::vector<const char*> argv,
                                            std::optional<std::string> input = std::nullopt,
                                            std::string output = {}) {
        auto launcher = GObjectHandle<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(
            static_cast<GSubprocessFlags>((input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : 0) |
                                          (output.empty() ? G_SUBPROCESS_FLAGS_STDOUT_SILENCE : 0) |
                                          G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
        if (!output.empty())
            g_subprocess_launcher_set_stdout_file_path(launcher.get(), output.c_str());
        // spawnv needs a null-terminated argv.
        argv.push_back(nullptr);
        GErrorHandle error;
        auto process = GObjectHandle<GSubprocess>::adopt(
            g_subprocess_launcher_spawnv(launcher.get(), argv.data(), error.out()));
        if (process && input) {
            GOutputStream* in = g_subprocess_get_stdin_pipe(process.get());
            g_output_stream_write_all(in, input->data(), input->size(), nullptr, nullptr, nullptr);
            g_output_stream_close(in, nullptr, nullptr);
        }
        return process;
    }
    static bool helper(const char* command, const std::string& input) {
        auto process = spawn({ZOR_KEYRING_HELPER, command}, input);
        return process && g_subprocess_wait_check(process.get(), nullptr, nullptr);
    }
    // Asks the bus daemon NameHasOwner with a 2 s timeout. A failed connection or call counts as
    // not owned.
    static bool has_owner(const char* name) {
        GErrorHandle error;
        auto bus = GObjectHandle<GDBusConnection>::adopt(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!bus) return false;
        GVariant* answer = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (answer) {
            g_variant_get(answer, "(b)", &owned);
            g_variant_unref(answer);
        }
        return owned;
    }

    GCharHandle dir_;
    std::string socket_;
    GObjectHandle<GSubprocess> bus_, daemon_, prompter_;
};

class SecretOperationsLocked : public SecretOperationsTest {
  protected:
    // Returns the answer's status, or "" when the call failed or the answer has no status.
    std::string status(const char* name, Json args = Json::object()) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out) << name << ": " << out.error();
        return out ? out->value.value("status", "") : "";
    }
    Json session(const char* text) { return Json{{"secret", text}}; }
};

// After a store, the keyring is locked from outside. A prompted clear asks once, gets dismissed
// and reports "locked" while the item survives. Once unlocked, clearing works, and clearing again
// still answers "cleared".
TEST_F(SecretOperationsLocked, AClearThatLeavesALockedItemBehindSaysSo) {
    KeyringDaemon keyring;
    ASSERT_TRUE(keyring.up()) << "the keyring daemon did not come up";
    ASSERT_EQ(status("secret_store", session(R"({"accessToken":"a"})")), "stored");
    ASSERT_TRUE(keyring.lock());

    // The user is asked once and says nothing: the item stays, and the answer says so.
    EXPECT_EQ(status("secret_clear"), "locked");
    EXPECT_EQ(keyring.prompts(), 1);
    ASSERT_TRUE(keyring.unlock());
    auto kept = call("secret_load");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, (Json{{"status", "found"}, {"secret", R"({"accessToken":"a"})"}}));

    EXPECT_EQ(status("secret_clear"), "cleared");
    EXPECT_EQ(status("secret_load"), "absent");
    EXPECT_EQ(status("secret_clear"), "cleared");
    // A reachable keyring never produces the no-keyring warning.
    EXPECT_TRUE(warnings_.empty());
}

// With "prompt": false, a locked keyring answers "locked" for load, store and clear without asking
// the user. A prompted store asks once and is dismissed. After unlocking, nothing asks again, so
// the count stays at 1.
TEST_F(SecretOperationsLocked, WithoutPromptsALockedKeyringAnswersAtOnce) {
    KeyringDaemon keyring;
    ASSERT_TRUE(keyring.up()) << "the keyring daemon did not come up";
    ASSERT_EQ(status("secret_store", session("first")), "stored");
    ASSERT_TRUE(keyring.lock());

    const Json quiet{{"prompt", false}};
    Json store = session("second");
    store["prompt"] = false;
    EXPECT_EQ(status("secret_load", quiet), "locked");
    EXPECT_EQ(status("secret_store", store), "locked");
    EXPECT_EQ(status("secret_clear", quiet), "locked");
    EXPECT_EQ(keyring.prompts(), 0);
    // Asked as before when prompts are allowed.
    EXPECT_EQ(status("secret_store", session("second")), "locked");
    EXPECT_EQ(keyring.prompts(), 1);

    ASSERT_TRUE(keyring.unlock());
    // `store` still carries "prompt": false, yet it stores now because the keyring is unlocked.
    EXPECT_EQ(status("secret_store", store), "stored");
    auto loaded = call("secret_load", quiet);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value["secret"], "second");
    EXPECT_EQ(status("secret_clear", quiet), "cleared");
    EXPECT_EQ(status("secret_load"), "absent");
    EXPECT_EQ(keyring.prompts(), 1);
}

}  // namespace
}  // namespace zor::secret
