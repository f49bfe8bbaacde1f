/*
 * Google Test suite for the file bridge operations, driven the way the main window's page drives
 * them. Each test builds its input through the fixture's call(), which admits the operation for
 * the main window and binds the current page, then checks the answer's JSON value, its raw bytes
 * or its error text. Two pieces of state are process-wide and shared between tests: the handle
 * table and the kept listings. release_page_resources empties both, together with a ticket store.
 * For that reason, tests that open handles either close them or release the page before they end.
 * Several tests depend on the order of their steps, because listing numbers and text numbers can
 * be used up by one call and are then gone for the next.
 */
#include "services/fs/fs_operations.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "../support/untouched_bytes.hpp"
#include "bridge/page_resources.hpp"
#include "fs_fixture.hpp"
#include "permissions/dropped_paths.hpp"
#include "services/fs/atomic_file.hpp"
#include "services/fs/handle_table.hpp"
#include "services/fs/listing_changes.hpp"
#include "services/fs/utf8.hpp"

namespace zor::services::fs {
namespace {

// Adds one helper to the shared fixture: a way to see every name left in a folder, so a test can
// show that no temporary file stayed behind.
class FsOperations : public zor::testing::FsFixture {
  protected:
    // Names in a folder other than the ones given, e.g. temporary files left behind.
    std::set<std::string> names_in(const std::string& folder) const {
        std::set<std::string> names;
        // Only the folder itself is iterated, not its subfolders. Tests compare the whole returned
        // set against the names they expect.
        for (const auto& entry : std::filesystem::directory_iterator(at(folder)))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(FsOperations, ListDirectoryReportsOnlyRegularFilesAsFiles) {
    // Five entries are made: a regular file, a folder, a link to the file, a link whose target the
    // test never creates, and a name that is not well-formed UTF-8.
    write(demos() + "/a.replay", "a");
    make_dirs(demos() + "/folder.replay");
    link(demos() + "/a.replay", demos() + "/link.replay");
    link("@/nowhere", demos() + "/dangling.replay");
    write(demos() + "/bad-\xFF-name.replay", "x");

    auto listed = list_directory(call("list_directory", {{"path", demos()}}));
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::map<std::string, zor::Json> by_name;
    for (const auto& entry : listed->value) by_name[entry["name"]] = entry;

    // Five entries were made but four are expected. The name that is not well-formed UTF-8 is left
    // out of the listing, not repaired into it.
    ASSERT_EQ(by_name.size(), 4u) << listed->value.dump();
    // A regular file carries exactly these four keys, with only isFile set.
    EXPECT_EQ(
        by_name["a.replay"],
        (zor::Json{
            {"name", "a.replay"}, {"isFile", true}, {"isDirectory", false}, {"isSymlink", false}}));
    EXPECT_EQ(by_name["folder.replay"]["isFile"], false);
    EXPECT_EQ(by_name["folder.replay"]["isDirectory"], true);
    // A link to a regular file is reported as a link and not as a file, so the listing does not
    // follow links. file_info, tested below, does follow them.
    EXPECT_EQ(by_name["link.replay"]["isFile"], false);
    EXPECT_EQ(by_name["link.replay"]["isSymlink"], true);
    EXPECT_EQ(by_name["dangling.replay"]["isSymlink"], true);
    // The answer must survive JSON serialisation: no ill-formed names in it.
    EXPECT_NO_THROW((void)listed->value.dump());
}

TEST_F(FsOperations, ListDirectoryFailsWithATextWhenTheFolderCannotBeRead) {
    write(demos() + "/file.replay", "x");
    // Fails both for a folder that does not exist and for a path that names a file. Either way,
    // the error text must name the path.
    for (const std::string& path : {demos() + "/missing", demos() + "/file.replay"}) {
        auto listed = list_directory(call("list_directory", {{"path", path}}));
        ASSERT_FALSE(listed.ok()) << path;
        EXPECT_NE(listed.error().find(path), std::string::npos) << listed.error();
    }
    // The home folder itself is outside the admitted scope, which gives a fixed error message
    // rather than a read error.
    auto outside = list_directory(call("list_directory", {{"path", home_}}));
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error(), "forbidden path: " + home_);
}

TEST_F(FsOperations, FileInfoFollowsLinksAndTruncatesToMilliseconds) {
    write(demos() + "/a.replay", "12345");
    // utimensat takes access time first and modification time second. So the mtime becomes
    // 1700000000 s plus 123999999 ns.
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 123999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (demos() + "/a.replay").c_str(), times, 0), 0);
    // The link is made after the times are set, so reading through it must show the target's size
    // and times.
    link(demos() + "/a.replay", demos() + "/link.replay");

    for (const char* name : {"/a.replay", "/link.replay"}) {
        auto info = file_info(call("file_info", {{"path", demos() + name}}));
        ASSERT_TRUE(info.ok()) << info.error();
        EXPECT_EQ(info->value["size"], 5);
        // 1700000000 s × 1000 + 123 ms = 1700000000123. The 123999999 ns are cut down to 123 ms,
        // not rounded up to 124.
        EXPECT_EQ(info->value["mtime"], 1700000000123LL);
        EXPECT_EQ(info->value["isFile"], true);
        // isSymlink is false even for link.replay, because file_info describes the target it
        // follows to.
        EXPECT_EQ(info->value["isSymlink"], false);
    }
    auto gone = file_info(call("file_info", {{"path", demos() + "/vanished.replay"}}));
    EXPECT_FALSE(gone.ok());
}

// The folder's files as scan_folder lists them in full: name -> [size, mtime].
std::map<std::string, zor::Json> by_name(const zor::Json& files) {
    std::map<std::string, zor::Json> named;
    // Each file in a whole listing is an array [name, size, mtime]. Only whole listings are passed
    // here, so every part has that shape.
    for (const auto& file : files) named[file[0]] = {file[1], file[2]};
    return named;
}

zor::Json scan_args(const std::string& folder, std::optional<std::uint64_t> since = {}) {
    // Without "since", the call asks for a whole listing; with it, the call asks for the changes
    // since that listing number.
    zor::Json args{{"folder", folder}, {"suffix", ".replay"}};
    if (since) args["since"] = *since;
    return args;
}

TEST_F(FsOperations, ScanFolderListsRegularFilesWithTheSuffixAsFileInfoSeesThem) {
    // Files that must be listed are mixed with files that must not be: wrong suffix, the suffix
    // not at the end, an ill-formed name, a folder, a link to a listed file and a dangling link.
    write(demos() + "/a.replay", "12345");
    write(demos() + "/B.REPLAY", "1");
    write(demos() + "/empty.replay", "");
    write(demos() + "/a.replay.part", "x");
    write(demos() + "/notes.txt", "x");
    write(demos() + "/bad-\xFF-name.replay", "x");
    make_dirs(demos() + "/folder.replay");
    link(demos() + "/a.replay", demos() + "/link.replay");
    link("@/nowhere", demos() + "/dangling.replay");
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 123999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (demos() + "/a.replay").c_str(), times, 0), 0);

    auto scanned = scan_folder(call("scan_folder", scan_args(demos())));
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    // The listing number returned here is what a later call passes back as "since".
    EXPECT_TRUE(scanned->value["listing"].is_number_unsigned());
    const auto files = by_name(scanned->value["files"]);
    // Three are listed: a.replay; B.REPLAY, so the suffix match ignores letter case; and the empty
    // file, so zero size is kept. The links are left out even when they point at a regular file
    // with the suffix.
    ASSERT_EQ(files.size(), 3u) << scanned->value.dump();
    for (const char* name : {"a.replay", "B.REPLAY", "empty.replay"}) {
        auto info = file_info(call("file_info", {{"path", demos() + "/" + name}}));
        ASSERT_TRUE(info.ok()) << info.error();
        // Every listed size and mtime must equal what file_info reports for the same name, so both
        // operations measure the same way.
        EXPECT_EQ(files.at(name), (zor::Json{info->value["size"], info->value["mtime"]})) << name;
    }
    EXPECT_EQ(files.at("a.replay"), (zor::Json{5, 1700000000123LL}));

    // In the folder's own order: the order list_directory gives.
    auto listed = list_directory(call("list_directory", {{"path", demos()}}));
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> expected;
    for (const auto& entry : listed->value)
        if (files.contains(entry["name"])) expected.push_back(entry["name"]);
    std::vector<std::string> order;
    for (const auto& file : scanned->value["files"]) order.push_back(file[0]);
    // Filtering list_directory's names down to the scanned ones must give the scan's order
    // exactly.
    EXPECT_EQ(order, expected);
}

TEST_F(FsOperations, ScanFolderFailsAsTheListingAndFileInfoFail) {
    write(demos() + "/file.replay", "x");
    for (const std::string& path : {demos() + "/missing", demos() + "/file.replay"}) {
        auto scanned = scan_folder(call("scan_folder", scan_args(path)));
        ASSERT_FALSE(scanned.ok()) << path;
        // A folder that is missing, or that is a file, fails with the very text list_directory
        // gives.
        EXPECT_EQ(scanned.error(),
                  list_directory(call("list_directory", {{"path", path}})).error());
    }
    auto outside = scan_folder(call("scan_folder", scan_args(home_)));
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error(), "forbidden path: " + home_);

    // Where the folder is admitted but its names are not all, each name is checked on its own,
    // and the first one refused fails the listing as file_info would fail.
    make_dirs("~/only-the-folder");
    write("~/only-the-folder/x.replay", "x");
    zor::OperationInput narrow = call("scan_folder", scan_args(at("~/only-the-folder")));
    // This replaces whatever paths the admission granted with the single folder, so the name
    // inside it is no longer covered.
    narrow.scope.allowed_paths = {{zor::PathEntry::Base::Home, "only-the-folder"}};
    auto refused = scan_folder(narrow);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "forbidden path: " + at("~/only-the-folder/x.replay"));
    // A folder the user dropped is admitted name by name.
    make_dirs("@/dropped");
    write("@/dropped/in.replay", "x");
    // Registering the folder as dropped must be enough for the scan to check and admit each file
    // inside it.
    ASSERT_TRUE(zor::permissions::add_dropped_path(at("@/dropped")));
    auto dropped = scan_folder(call("scan_folder", scan_args(at("@/dropped"))));
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    EXPECT_EQ(by_name(dropped->value["files"]).size(), 1u);

    // Refused arguments: no suffix, no folder, a suffix with bytes outside ASCII, a suffix
    // containing a slash, a negative "since" and a "since" given as a string.
    for (const zor::Json& args :
         {zor::Json{{"folder", demos()}}, zor::Json{{"suffix", ".replay"}},
          zor::Json{{"folder", demos()}, {"suffix", ".r\xC3\xA9play"}},
          zor::Json{{"folder", demos()}, {"suffix", "a/.replay"}},
          zor::Json{{"folder", demos()}, {"suffix", ".replay"}, {"since", -1}},
          zor::Json{{"folder", demos()}, {"suffix", ".replay"}, {"since", "3"}}}) {
        EXPECT_FALSE(scan_folder(call("scan_folder", args)).ok()) << args.dump();
    }
}

// The page's side of the exchange: the listing an answer gives, runs taken from `previous`.
zor::Json apply_answer(const zor::Json& previous, const zor::Json& answer) {
    // Each part of the answer is either a file entry, whose first element is a name and which is
    // copied as it stands, or a run [start, end) of indices into the previous listing. An answer
    // such as [[0,7], a new entry, [8,40]] applied to 40 held entries gives 40 entries with index
    // 7 replaced.
    zor::Json next = zor::Json::array();
    for (const auto& part : answer["files"]) {
        if (!part[0].is_number()) {
            next.push_back(part);
            continue;
        }
        for (std::size_t i = part[0]; i < part[1].get<std::size_t>(); ++i)
            next.push_back(previous[i]);
    }
    return next;
}

TEST_F(FsOperations, ScanFolderAnswersWhatChangedSinceTheListingItLastGave) {
    // Forty small replays, so an unchanged folder can be answered with a few runs instead of forty
    // entries.
    for (int i = 0; i < 40; ++i) write(demos() + "/r" + std::to_string(i) + ".replay", "abc");
    const std::string a = demos() + "/r7.replay";
    const struct timespec old_times[2] = {{1700000000, 0}, {1700000000, 500000000}};
    // Only r7 gets these fixed times, so later steps can put them back and make a changed file
    // look untouched by size and mtime.
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), old_times, 0), 0);

    auto first = scan_folder(call("scan_folder", scan_args(demos())));
    ASSERT_TRUE(first.ok()) << first.error();
    zor::Json held = first->value["files"];
    // The whole listing's files are what the page holds. Its number is the base for the first
    // incremental answer.
    std::uint64_t since = first->value["listing"];

    // Each step changes the folder; the answer must send exactly the files new or changed and,
    // with the runs taken from what the page holds, give what a whole listing gives.
    struct Step {
        const char* what;
        std::function<void()> change;
        // The names the answer must send as entries, in order. Everything else must arrive as
        // runs.
        std::vector<std::string> sent;
    };
    const Step steps[] = {
        {"nothing", [] {}, {}},
        {"appended to", [&] { write(a, "abcd"); }, {"r7.replay"}},
        {"rewritten with the same size, its times put back",
         [&] {
             // The rewrite keeps both the size and the mtime of the earlier listing. The scan must
             // therefore notice the change by something other than those two values.
             ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), old_times, 0), 0);
             ::usleep(20000);
             write(a, "wxyz");
             ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), old_times, 0), 0);
         },
         {"r7.replay"}},
        {"replaced under the same name by a file of the same size and times",
         [&] {
             // The replacement file is built aside with equal content length and equal times, then
             // renamed over r7. That puts a different file under the old name.
             write(demos() + "/new.tmp", "WXYZ");
             ASSERT_EQ(::utimensat(AT_FDCWD, (demos() + "/new.tmp").c_str(), old_times, 0), 0);
             ASSERT_EQ(::rename((demos() + "/new.tmp").c_str(), a.c_str()), 0);
         },
         {"r7.replay"}},
        {"a new replay", [&] { write(demos() + "/r40.replay", "x"); }, {"r40.replay"}},
        {"one removed", [&] { std::filesystem::remove(at(demos() + "/r3.replay")); }, {}},
        {"a file that is no replay", [&] { write(demos() + "/notes.txt", "x"); }, {}},
    };
    for (const auto& step : steps) {
        step.change();
        auto answer = scan_folder(call("scan_folder", scan_args(demos(), since)));
        ASSERT_TRUE(answer.ok()) << step.what << ": " << answer.error();
        // The incremental answer repeats the number it was based on, which is how the page knows
        // what the runs index into.
        EXPECT_EQ(answer->value["since"], since) << step.what;
        std::vector<std::string> sent;
        std::size_t runs = 0;
        for (const auto& part : answer->value["files"]) {
            if (part[0].is_number())
                ++runs;
            else
                sent.push_back(part[0]);
        }
        EXPECT_EQ(sent, step.sent) << step.what;
        // One change in one place needs at most a run before it, the change, and a run after it.
        EXPECT_LE(runs, 3u) << step.what << ": " << answer->value.dump();

        // The held listing is rebuilt from the answer. It must match a fresh whole listing, which
        // leaves out "since".
        held = apply_answer(held, answer->value);
        auto whole = scan_folder(call("scan_folder", scan_args(demos())));
        ASSERT_TRUE(whole.ok());
        EXPECT_FALSE(whole->value.contains("since"));
        EXPECT_EQ(held, whole->value["files"]) << step.what;
        // Each step is based on the listing just taken, so each listing number is used for exactly
        // one incremental scan.
        since = whole->value["listing"];
    }

    // In doubt, the whole listing: a listing number from before, one of another folder, one
    // given up with the page, and one after a failed scan.
    const auto whole = [&](std::uint64_t doubtful) {
        // Forty is the count after the steps: r0 to r39, plus r40, minus r3. notes.txt does not
        // count.
        auto answer = scan_folder(call("scan_folder", scan_args(demos(), doubtful)));
        return answer.ok() && !answer->value.contains("since") &&
               answer->value["files"].size() == 40u;
    };
    auto other = scan_folder(call("scan_folder", scan_args(app_dir())));
    ASSERT_TRUE(other.ok());
    const std::uint64_t stale = since;
    // Using the number once here means that the stale copy checked below has already been used.
    ASSERT_TRUE(scan_folder(call("scan_folder", scan_args(demos(), since))).ok());
    // A number already answered and a number from another folder both fall back to the whole
    // listing.
    for (const std::uint64_t doubtful : {stale, other->value["listing"].get<std::uint64_t>()})
        EXPECT_TRUE(whole(doubtful)) << doubtful;

    auto kept = scan_folder(call("scan_folder", scan_args(demos())));
    zor::bridge::TicketStore tickets;
    // Releasing the page's resources drops every kept listing, so even the newest number then gets
    // a whole listing.
    zor::bridge::release_page_resources(tickets);
    EXPECT_EQ(kept_listings().total(), 0u);
    EXPECT_TRUE(whole(kept->value["listing"]));

    // A scan that fails gives up the listing it started from.
    auto before_failure = scan_folder(call("scan_folder", scan_args(demos())));
    const std::string away = demos() + "-away";
    // Moving the folder away makes the incremental scan fail. Moving it back shows that the failed
    // scan gave up its base listing.
    ASSERT_EQ(::rename(demos().c_str(), away.c_str()), 0);
    EXPECT_FALSE(
        scan_folder(call("scan_folder", scan_args(demos(), before_failure->value["listing"])))
            .ok());
    ASSERT_EQ(::rename(away.c_str(), demos().c_str()), 0);
    EXPECT_TRUE(whole(before_failure->value["listing"]));
}

TEST_F(FsOperations, FileExistsFollowsLinksAndChecksTheScopeFirst) {
    write(app_dir() + "/sync-ledger.json", "{}");
    link(app_dir() + "/missing-target", app_dir() + "/dangling");
    // The cases cover a name relative to AppLocalData, a missing file, an absolute path with a
    // null baseDir, and a dangling link. The link counts as absent because existence follows
    // links.
    const std::pair<zor::Json, bool> cases[] = {
        {{{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}}, true},
        {{{"path", "missing.json"}, {"baseDir", "AppLocalData"}}, false},
        {{{"path", app_dir()}, {"baseDir", nullptr}}, true},
        {{{"path", app_dir() + "/dangling"}}, false},
    };
    for (const auto& [args, exists] : cases) {
        auto answer = file_exists(call("file_exists", args));
        ASSERT_TRUE(answer.ok()) << args.dump() << ": " << answer.error();
        EXPECT_EQ(answer->value, exists) << args.dump();
    }
    // The refusals are an unknown baseDir, a non-string path, a file outside the scope and
    // arguments that are not an object. The .bashrc file is never created, yet the answer is an
    // error and not false, so the scope is checked before existence.
    for (const zor::Json& args :
         {zor::Json{{"path", "x"}, {"baseDir", "Nowhere"}}, zor::Json{{"path", 3}},
          zor::Json{{"path", home_ + "/.bashrc"}}, zor::Json::array()}) {
        EXPECT_FALSE(file_exists(call("file_exists", args)).ok()) << args.dump();
    }
}

TEST_F(FsOperations, ReadsWholeFilesAsBytesAndAsText) {
    // One MiB of varied bytes. i * 7 wraps modulo 256 when cast to char, so the content includes
    // zero bytes.
    std::string binary(1 << 20, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    write(demos() + "/big.replay", binary);
    auto bytes = read_file_bytes(call("read_file_bytes", {{"path", demos() + "/big.replay"}}));
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    // The bytes travel beside the JSON value, which stays null, rather than inside it.
    EXPECT_TRUE(bytes->value.is_null());
    ASSERT_TRUE(bytes->bytes.has_value());
    EXPECT_EQ(bytes->bytes->view(), binary);

    // The 7 bytes hold "ok ", a lone invalid byte, a zero byte, a space and a cut-off multi-byte
    // sequence.
    write(app_dir() + "/sync-ledger.json", std::string("ok \xFF\x00 \xE2\x82", 7));
    auto text = read_file_text(
        call("read_file_text", {{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}}));
    ASSERT_TRUE(text.ok()) << text.error();
    // 3 + 3 + 1 + 1 + 3 = 11 bytes. Each ill-formed part becomes one three-byte replacement
    // character, and the zero byte passes through.
    EXPECT_EQ(text->value, std::string("ok \xEF\xBF\xBD\x00 \xEF\xBF\xBD", 11));

    EXPECT_FALSE(read_file_bytes(call("read_file_bytes", {{"path", demos()}})).ok());
    EXPECT_FALSE(read_file_bytes(call("read_file_bytes", {{"path", demos() + "/none"}})).ok());
}

TEST_F(FsOperations, WholeFileReadsHaveAPerOperationLimit) {
    // Sparse files: any size, no room on disk.
    auto sized = [&](const std::string& path, off_t size) {
        write(path, "");
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
    };
    // 48 << 20 is 50331648 bytes for replay reads; 16 << 20 is 16777216 bytes for text reads. A
    // file of exactly the limit is allowed, and one byte more is refused.
    const off_t replay_limit = 48 << 20;
    const off_t text_limit = 16 << 20;
    const struct {
        const char* operation;
        std::string path;
        off_t size;
        std::optional<const char*> refusal;
    } cases[] = {
        {"read_file_bytes", demos() + "/max.replay", replay_limit, std::nullopt},
        {"read_file_bytes", demos() + "/over.replay", replay_limit + 1, "48 MiB"},
        {"read_file_bytes", demos() + "/huge.replay", off_t{8} << 40, "48 MiB"},
        {"read_file_text", app_dir() + "/max.json", text_limit, std::nullopt},
        {"read_file_text", app_dir() + "/over.json", text_limit + 1, "16 MiB"},
        {"read_file_text", app_dir() + "/sync-ledger.json", off_t{8} << 40, "16 MiB"},
    };
    for (const auto& c : cases) {
        sized(c.path, c.size);
        // Each case is run both plain and in its other form, keep for bytes and asBytes for text,
        // and the same limit holds in both.
        for (bool variant : {false, true}) {
            const zor::Json args = c.operation == std::string("read_file_bytes")
                                       ? zor::Json{{"path", c.path}, {"keep", variant}}
                                       : zor::Json{{"path", c.path}, {"asBytes", variant}};
            auto read = c.operation == std::string("read_file_bytes")
                            ? read_file_bytes(call(c.operation, args))
                            : read_file_text(call(c.operation, args));
            if (c.refusal) {
                ASSERT_FALSE(read.ok()) << c.path;
                EXPECT_EQ(read.error(),
                          "failed to read " + c.path + ": the file is larger than " + *c.refusal);
            } else {
                EXPECT_TRUE(read.ok()) << c.path << ": " << read.error();
                // A kept read answers an object carrying a rid. Closing it stops the shared handle
                // table from filling across the cases.
                if (read.ok() && read->value.is_object())
                    handle_table().close(read->value["rid"].get<std::uint32_t>());
            }
        }
    }
}

TEST(Utf8, ReplacesEachIllFormedSubsequenceOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(to_valid_utf8(input), expected);
        // The check and the repair agree: a string is valid exactly when repairing it changes
        // nothing.
        EXPECT_EQ(is_valid_utf8(input), input == expected);
    }
}

TEST_F(FsOperations, WriteFileTextReplacesTheWholeFileAndKeepsItsMode) {
    const std::string ledger = app_dir() + "/sync-ledger.json";
    const zor::Json args{{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}, {"text", "{}"}};

    // With umask 022, a new file's 0666 becomes 0644. The old mask is restored at once so later
    // tests are unaffected.
    const mode_t previous = ::umask(022);
    auto created = write_file_text(call("write_file_text", args));
    ::umask(previous);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_TRUE(created->value.is_null());
    EXPECT_EQ(read(ledger), "{}");
    EXPECT_EQ(std::filesystem::status(ledger).permissions(), std::filesystem::perms(0644));

    ASSERT_EQ(::chmod(ledger.c_str(), 0600), 0);
    // The old content is longer than the new text, so a leftover tail would show if the file were
    // overwritten in place rather than replaced whole.
    write(ledger, std::string(4096, 'x'));  // longer than the new text
    zor::Json shorter = args;
    shorter["text"] = "{\"version\":1}";
    ASSERT_TRUE(write_file_text(call("write_file_text", shorter)).ok());
    EXPECT_EQ(read(ledger), "{\"version\":1}");
    // The 0600 set by hand survives the replacement, so the new file takes the old file's mode,
    // not the umask's.
    EXPECT_EQ(std::filesystem::status(ledger).permissions(), std::filesystem::perms(0600));
    // Only the ledger remains, so no temporary file from the save is left behind.
    EXPECT_EQ(names_in(app_dir()), (std::set<std::string>{"sync-ledger.json"}));
}

TEST_F(FsOperations, WriteFileTextGoesThroughALinkWithoutReplacingIt) {
    write(app_dir() + "/real.json", "old");
    link(app_dir() + "/real.json", app_dir() + "/alias.json");
    ASSERT_TRUE(write_file_text(
                    call("write_file_text", {{"path", app_dir() + "/alias.json"}, {"text", "new"}}))
                    .ok());
    // The write lands in the link's target while the link stays a link.
    EXPECT_EQ(read(app_dir() + "/real.json"), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(app_dir() + "/alias.json"));
}

TEST_F(FsOperations, WriteFileTextFailsCleanly) {
    // No parent folder is made.
    auto no_folder = write_file_text(
        call("write_file_text", {{"path", app_dir() + "/sub/ledger.json"}, {"text", "x"}}));
    // The missing parent is not created, and the write fails.
    EXPECT_FALSE(no_folder.ok());
    EXPECT_FALSE(std::filesystem::exists(app_dir() + "/sub"));

    // A folder in the way is not replaced.
    make_dirs(app_dir() + "/taken");
    EXPECT_FALSE(
        write_file_text(call("write_file_text", {{"path", app_dir() + "/taken"}, {"text", "x"}}))
            .ok());
    // A write with no text is refused. The names check after it shows that none of the failures
    // left a file behind.
    EXPECT_FALSE(write_file_text(call("write_file_text", {{"path", app_dir() + "/x"}})).ok());
    EXPECT_EQ(names_in(app_dir()), (std::set<std::string>{"taken"}));
}

TEST_F(FsOperations, AnInterruptedReplacementLeavesThePreviousFile) {
    const std::string ledger = app_dir() + "/sync-ledger.json";
    write(ledger, "previous");
    // The injected function, shaped like renameat, fails with EIO in place of the step that would
    // put the new file in place.
    auto failed = replace_file(ledger, "next", [](int, const char*, int, const char*) {
        errno = EIO;
        return -1;
    });
    ASSERT_FALSE(failed.ok());
    // The error names the ledger, the previous content stays, and the temporary file is removed.
    EXPECT_NE(failed.error().find(ledger), std::string::npos) << failed.error();
    EXPECT_EQ(read(ledger), "previous");
    EXPECT_EQ(names_in(app_dir()), (std::set<std::string>{"sync-ledger.json"}));
}

TEST_F(FsOperations, ASaveClearsOldLeftoversOfCrashedSaves) {
    const std::string ledger = app_dir() + "/sync-ledger.json";
    // Left by a save that was killed long ago, by one possibly still running, and unrelated files.
    const std::string old_leftover = app_dir() + "/.sync-ledger.json.0badf00d.tmp";
    const std::string fresh_leftover = app_dir() + "/.sync-ledger.json.12345678.tmp";
    write(old_leftover, "{");
    write(fresh_leftover, "{");
    write(app_dir() + "/.other.json.0badf00d.tmp", "x");
    write(app_dir() + "/.sync-ledger.json.notahex!.tmp", "x");
    // Five minutes back is old enough for a matching leftover to be cleared. The fresh one is kept
    // because its save may still be running.
    const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    std::filesystem::last_write_time(old_leftover, long_ago);
    std::filesystem::last_write_time(app_dir() + "/.other.json.0badf00d.tmp", long_ago);

    // Only the old leftover of this same file is cleared. Another file's old leftover and a name
    // without hex digits stay.
    ASSERT_TRUE(replace_file(ledger, "{}").ok());
    EXPECT_EQ(
        names_in(app_dir()),
        (std::set<std::string>{"sync-ledger.json", ".sync-ledger.json.12345678.tmp",
                               ".other.json.0badf00d.tmp", ".sync-ledger.json.notahex!.tmp"}));
}

TEST_F(FsOperations, WritesMatchTheLetterCaseOfTheirPatternsAndReadsDoNot) {
    // On Linux these name other folders than the application's own.
    const std::string shouting = home_ + "/.LOCAL/SHARE/COM.ZADIVEZODADODOR.APP";
    const std::string mixed = home_ + "/.local/share/Com.Zadivezodadodor.App";
    for (const std::string& folder : {shouting, mixed}) {
        make_dirs(folder);
        auto written = write_file_text(
            call("write_file_text", {{"path", folder + "/sync-ledger.json"}, {"text", "{}"}}));
        ASSERT_FALSE(written.ok()) << folder;
        EXPECT_EQ(written.error(), "forbidden path: " + folder + "/sync-ledger.json");
        // make_directory and lock_file are refused for the same folders as writes, with the same
        // message, and nothing is created.
        auto made = make_directory(call("make_directory", {{"path", folder + "/sub"}}));
        ASSERT_FALSE(made.ok()) << folder;
        EXPECT_EQ(made.error(), "forbidden path: " + folder + "/sub");
        auto locked = lock_file(call("lock_file", {{"path", folder + "/sync-ledger.lock"}}));
        ASSERT_FALSE(locked.ok()) << folder;
        EXPECT_EQ(locked.error(), "forbidden path: " + folder + "/sync-ledger.lock");
        EXPECT_FALSE(std::filesystem::exists(folder + "/sync-ledger.json"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/sub"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/sync-ledger.lock"));

        // Reading keeps the rule's letter-case blindness.
        write(folder + "/sync-ledger.json", "{}");
        EXPECT_TRUE(
            read_file_text(call("read_file_text", {{"path", folder + "/sync-ledger.json"}})).ok())
            << folder;
        // Renaming counts as a write, so it is refused and the file stays where it was.
        auto renamed = rename_file(call("rename_file", {{"path", folder + "/sync-ledger.json"},
                                                        {"to", folder + "/aside.json"}}));
        ASSERT_FALSE(renamed.ok()) << folder;
        EXPECT_TRUE(std::filesystem::exists(folder + "/sync-ledger.json"));
    }
    // The folder as spelled is writable.
    EXPECT_TRUE(write_file_text(call("write_file_text",
                                     {{"path", app_dir() + "/sync-ledger.json"}, {"text", "{}"}}))
                    .ok());
    EXPECT_TRUE(make_directory(call("make_directory", {{"path", app_dir() + "/sub"}})).ok());
}

TEST_F(FsOperations, MakeDirectory) {
    // Removing the whole tree means the recursive call must create every missing parent.
    std::filesystem::remove_all(at("~/.local"));
    // The ledger's folder, with its missing parents, twice.
    for (int i = 0; i < 2; ++i) {
        auto made =
            make_directory(call("make_directory", {{"path", app_dir()}, {"recursive", true}}));
        ASSERT_TRUE(made.ok()) << made.error();
    }
    EXPECT_TRUE(std::filesystem::is_directory(app_dir()));

    auto plain = make_directory(call("make_directory", {{"path", app_dir() + "/one"}}));
    ASSERT_TRUE(plain.ok()) << plain.error();
    // Without recursive, an existing folder fails, and so does a missing parent.
    EXPECT_FALSE(make_directory(call("make_directory", {{"path", app_dir() + "/one"}})).ok());
    EXPECT_FALSE(make_directory(call("make_directory", {{"path", app_dir() + "/two/three"}})).ok());

    write(app_dir() + "/file", "x");
    // A regular file in the path fails even with recursive set.
    EXPECT_FALSE(make_directory(call("make_directory",
                                     {{"path", app_dir() + "/file/below"}, {"recursive", true}}))
                     .ok());
    // Climbing out of the base folder with ".." is refused, and nothing is made where it would
    // have pointed.
    auto outside = make_directory(
        call("make_directory",
             {{"path", "../elsewhere"}, {"baseDir", "AppLocalData"}, {"recursive", true}}));
    EXPECT_FALSE(outside.ok());
    EXPECT_FALSE(std::filesystem::exists(at("~/.local/share/elsewhere")));
}

TEST_F(FsOperations, OpenFileHandsOutReadOnlyHandlesUntilClosed) {
    write(demos() + "/a.replay", "a");
    // The table is shared, so counts are taken relative to what it already holds.
    const std::size_t before = handle_table().size();

    auto opened = open_file(
        call("open_file", {{"path", demos() + "/a.replay"}, {"options", {{"read", true}}}}));
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(opened->value["rid"].is_number_unsigned());
    EXPECT_EQ(handle_table().size(), before + 1);

    const zor::Json rid{{"rid", opened->value["rid"]}};
    auto closed = close_handle(call("close_handle", rid));
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_TRUE(closed->value.is_null());
    EXPECT_EQ(handle_table().size(), before);
    // A second close of the same rid fails, and so does a rid given as a string.
    EXPECT_FALSE(close_handle(call("close_handle", rid)).ok());
    EXPECT_FALSE(close_handle(call("close_handle", {{"rid", "1"}})).ok());

    // Every option that could change the file is refused, and the file keeps its content.
    for (const char* option : {"write", "append", "create", "createNew", "truncate"}) {
        auto refused = open_file(
            call("open_file", {{"path", demos() + "/a.replay"}, {"options", {{option, true}}}}));
        EXPECT_FALSE(refused.ok()) << option;
    }
    EXPECT_FALSE(open_file(call("open_file", {{"path", demos() + "/missing.replay"}})).ok());
    EXPECT_FALSE(open_file(call("open_file", {{"path", home_ + "/.bashrc"}})).ok());
    EXPECT_EQ(handle_table().size(), before);
    EXPECT_EQ(read(demos() + "/a.replay"), "a");
}

TEST_F(FsOperations, OpenFilesAreCappedAndAPageCommitReleasesThem) {
    write(demos() + "/a.replay", "a");
    const zor::Json args{{"path", demos() + "/a.replay"}};
    std::size_t opened = 0;
    std::optional<std::string> refusal;
    // The loop a page stuck in a bug would run; it must end in a refusal, not in EMFILE.
    for (int i = 0; i < 10000 && !refusal; ++i) {
        auto result = open_file(call("open_file", args));
        if (result.ok())
            ++opened;
        else
            refusal = result.error();
    }
    // The cap is reached before the process runs out of descriptors. The message gives the number
    // 64.
    EXPECT_EQ(opened, HandleTable::kMaxOpenFiles);
    EXPECT_EQ(refusal, "too many open files: at most 64 may be open at once; close some first");
    // The process still has descriptors for its own work: the ledger can be saved.
    auto saved = write_file_text(
        call("write_file_text", {{"path", app_dir() + "/sync-ledger.json"}, {"text", "{}"}}));
    EXPECT_TRUE(saved.ok()) << saved.error();

    // A reloaded page can name none of them: all are released.
    zor::bridge::TicketStore tickets;
    // A staged answer in the ticket store and a kept read are added, so the release must clear
    // tickets and kept content as well as open files.
    ASSERT_TRUE(tickets.put_answer(zor::Bytes::copy("staged", 6)));
    ASSERT_TRUE(
        read_file_bytes(call("read_file_bytes", {{"path", demos() + "/a.replay"}, {"keep", true}}))
            .ok());
    zor::bridge::release_page_resources(tickets);
    EXPECT_EQ(handle_table().size(), 0u);
    EXPECT_EQ(tickets.size(), 0u);
    EXPECT_TRUE(open_file(call("open_file", args)).ok());
    // Clearing leaves the shared table empty for the tests that follow.
    handle_table().clear();
}

TEST(HandleTable, KeptContentIsCappedInNumberAndInBytes) {
    const std::string refusal =
        "too much content kept: at most 64 files and 256 MiB at once; close some first";
    {
        HandleTable table;
        std::vector<std::uint32_t> handles;
        // Fills the table to exactly the count cap with one-byte contents, in a table of its own
        // rather than the shared one.
        for (std::size_t i = 0; i < HandleTable::kMaxKeptContents; ++i)
            handles.push_back(table.add_bytes(zor::Bytes::copy("k", 1), table.page()).value());
        auto refused = table.add_bytes(zor::Bytes::copy("k", 1), table.page());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), refusal);
        // Closing any one handle makes room for exactly one more.
        EXPECT_TRUE(table.close(handles.front()));
        EXPECT_TRUE(table.add_bytes(zor::Bytes::copy("k", 1), table.page()).ok());
    }
    {
        HandleTable table;
        // A single content of exactly the byte cap is accepted. After that, even one byte more is
        // refused with the same message as the count cap.
        const auto big = table.add_bytes(zor::testing::untouched_bytes(HandleTable::kMaxKeptBytes),
                                         table.page());
        ASSERT_TRUE(big.ok()) << big.error();
        auto refused = table.add_bytes(zor::Bytes::copy("k", 1), table.page());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), refusal);
        // Releasing gives the room back; open files are counted apart.
        EXPECT_TRUE(table.close(*big));
        EXPECT_TRUE(table.add_bytes(zor::Bytes::copy("k", 1), table.page()).ok());
    }
}

TEST_F(FsOperations, KeptContentStaysNativeUntilReleased) {
    std::string binary(300000, '\0');
    // i * 13 wrapped to a byte makes content that differs from the other tests' files.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 13);
    write(demos() + "/kept.replay", binary);
    const std::size_t before = handle_table().size();

    auto kept = read_file_bytes(
        call("read_file_bytes", {{"path", demos() + "/kept.replay"}, {"keep", true}}));
    ASSERT_TRUE(kept.ok()) << kept.error();
    // Kept content sends no bytes back; the page gets only its size and a rid.
    EXPECT_FALSE(kept->bytes.has_value());
    EXPECT_EQ(kept->value["size"], binary.size());
    ASSERT_TRUE(kept->value["rid"].is_number_unsigned());
    const auto rid = kept->value["rid"].get<std::uint32_t>();
    EXPECT_EQ(handle_table().size(), before + 1);
    ASSERT_TRUE(handle_table().bytes(rid).has_value());
    // The bytes stay in the native table under the rid until it is closed.
    EXPECT_EQ(handle_table().bytes(rid)->view(), binary);

    // A reference taken before the release outlives it; the handle itself does not.
    auto held = handle_table().bytes(rid);
    ASSERT_TRUE(close_handle(call("close_handle", {{"rid", rid}})).ok());
    EXPECT_EQ(handle_table().size(), before);
    EXPECT_EQ(held->view(), binary);
    EXPECT_FALSE(handle_table().bytes(rid).has_value());

    auto twice = close_handle(call("close_handle", {{"rid", rid}}));
    ASSERT_FALSE(twice.ok());
    // The two operations fail differently on a released rid: close_handle reports a bad resource
    // id, bytes_digest reports no kept bytes.
    EXPECT_EQ(twice.error(), "bad resource id " + std::to_string(rid));
    auto digest = bytes_digest(call("bytes_digest", {{"rid", rid}}));
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.error(), "no kept bytes under resource id " + std::to_string(rid));
}

TEST_F(FsOperations, KeptReadsAreCheckedAndFailLikeReads) {
    write(home_ + "/outside.replay", "x");
    const std::size_t before = handle_table().size();
    // The refusals are a missing file, a folder, a file outside the scope, and a keep that is not
    // a boolean. None may leave a handle behind.
    const zor::Json refused[] = {
        {{"path", demos() + "/none.replay"}, {"keep", true}},
        {{"path", demos()}, {"keep", true}},
        {{"path", home_ + "/outside.replay"}, {"keep", true}},
        {{"path", demos() + "/none.replay"}, {"keep", "yes"}},
    };
    for (const zor::Json& args : refused)
        EXPECT_FALSE(read_file_bytes(call("read_file_bytes", args)).ok()) << args.dump();
    EXPECT_EQ(handle_table().size(), before);

    // keep false or null answers the bytes as before.
    write(demos() + "/a.replay", "abc");
    // Both false and null take the plain path, and the bytes come back inline.
    for (const zor::Json& keep : {zor::Json(false), zor::Json(nullptr)}) {
        auto plain = read_file_bytes(
            call("read_file_bytes", {{"path", demos() + "/a.replay"}, {"keep", keep}}));
        ASSERT_TRUE(plain.ok()) << plain.error();
        ASSERT_TRUE(plain->bytes.has_value());
        EXPECT_EQ(plain->bytes->view(), "abc");
    }
    EXPECT_EQ(handle_table().size(), before);
}

TEST_F(FsOperations, BytesDigestIsTheSha256OfKeptContent) {
    // Cases: empty input, a short input, a longer one, and a million bytes that span many 64-byte
    // blocks. Digests are lowercase hex.
    const std::pair<std::string, std::string> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [content, expected] : vectors) {
        write(demos() + "/v.replay", content);
        auto kept = read_file_bytes(
            call("read_file_bytes", {{"path", demos() + "/v.replay"}, {"keep", true}}));
        ASSERT_TRUE(kept.ok()) << kept.error();
        const zor::Json rid{{"rid", kept->value["rid"]}};
        auto digest = bytes_digest(call("bytes_digest", rid));
        ASSERT_TRUE(digest.ok()) << digest.error();
        EXPECT_EQ(digest->value, expected) << content.size();
        // Closing each rid keeps the shared table at its starting size across the loop.
        EXPECT_TRUE(close_handle(call("close_handle", rid)).ok());
    }
}

TEST_F(FsOperations, BytesDigestRefusesWhatIsNotKeptContent) {
    write(demos() + "/a.replay", "a");
    auto opened = open_file(call("open_file", {{"path", demos() + "/a.replay"}}));
    ASSERT_TRUE(opened.ok()) << opened.error();
    const auto file_rid = opened->value["rid"].get<std::uint32_t>();
    // An open file's rid is refused because it holds no kept bytes, and a large unknown rid is
    // refused in the same way. A negative rid, a string rid and a missing rid are argument errors.
    const std::pair<zor::Json, std::string> cases[] = {
        {{{"rid", file_rid}}, "no kept bytes under resource id " + std::to_string(file_rid)},
        {{{"rid", 4000000000u}}, "no kept bytes under resource id 4000000000"},
        {{{"rid", -1}}, "invalid arguments: \"rid\" must be a resource id"},
        {{{"rid", "1"}}, "invalid arguments: \"rid\" must be a resource id"},
        {zor::Json::object(), "invalid arguments: \"rid\" must be a resource id"},
    };
    for (const auto& [args, error] : cases) {
        auto digest = bytes_digest(call("bytes_digest", args));
        ASSERT_FALSE(digest.ok()) << args.dump();
        EXPECT_EQ(digest.error(), error);
    }
    // The open file is closed, so the shared table is back to its starting size.
    EXPECT_TRUE(close_handle(call("close_handle", {{"rid", file_rid}})).ok());
}

TEST_F(FsOperations, TextsCrossAsBytesBothWays) {
    const std::string text = "{\n  \"n\": \"caf\xC3\xA9 \\\"q\\\"\"\n}";
    auto input =
        call("write_file_text", {{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}});
    // The text arrives as staged bytes instead of a "text" argument.
    input.bytes = zor::Bytes::copy(text.data(), text.size());
    auto written = write_file_text(input);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(read(app_dir() + "/sync-ledger.json"), text);

    auto back = read_file_text(
        call("read_file_text",
             {{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}, {"asBytes", true}}));
    ASSERT_TRUE(back.ok()) << back.error();
    // With asBytes, the text comes back as raw bytes and the JSON value is null.
    EXPECT_TRUE(back->value.is_null());
    ASSERT_TRUE(back->bytes.has_value());
    EXPECT_EQ(back->bytes->view(), text);

    // Ill-formed UTF-8 is repaired exactly as the JSON answer repairs it.
    write(app_dir() + "/sync-ledger.json", std::string("ok \xFF\x00 \xE2\x82", 7));
    auto repaired = read_file_text(
        call("read_file_text",
             {{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}, {"asBytes", true}}));
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    // The same 7 bytes give the same 11 as the JSON read earlier.
    EXPECT_EQ(repaired->bytes->view(), std::string("ok \xEF\xBF\xBD\x00 \xEF\xBF\xBD", 11));
}

TEST_F(FsOperations, StagedTextsAreRefusedWhenIllFormedOrDoubled) {
    write(app_dir() + "/sync-ledger.json", "previous");
    struct Case {
        zor::Json args;
        std::string staged;
    };
    const Case cases[] = {
        {{{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}}, std::string("bad \xFF", 5)},
        {{{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}, {"text", "x"}}, "y"},
        {{{"path", home_ + "/.bashrc"}}, "z"},
    };
    for (const Case& item : cases) {
        auto input = call("write_file_text", item.args);
        input.bytes = zor::Bytes::copy(item.staged.data(), item.staged.size());
        EXPECT_FALSE(write_file_text(input).ok()) << item.args.dump();
    }
    EXPECT_EQ(read(app_dir() + "/sync-ledger.json"), "previous");
    EXPECT_FALSE(std::filesystem::exists(at("~/.bashrc")));
}

TEST_F(FsOperations, TextsWrittenInPiecesBuildOnTheTextLastWrittenThatWay) {
    const std::string file = app_dir() + "/sync-ledger.json";
    const auto write_pieces = [&](zor::Json pieces, std::optional<std::uint64_t> base,
                                  std::string staged = {}) {
        zor::Json args{{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}};
        args["pieces"] = std::move(pieces);
        if (base) args["base"] = *base;
        auto input = call("write_file_text", args);
        if (!staged.empty()) input.bytes = zor::Bytes::copy(staged.data(), staged.size());
        return write_file_text(input);
    };
    // The whole text staged, cut into pieces by byte counts; a piece may also come inline.
    auto first = write_pieces({2, 1, 2, "!"}, std::nullopt, "{\na\xC3\xA9");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(read(file), "{\na\xC3\xA9!");
    const std::uint64_t one = first->value["text"];

    // Runs of the earlier pieces around a new one.
    auto second = write_pieces({{0, 1}, "X", {2, 4}}, one);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(read(file), "{\nX\xC3\xA9!");
    const std::uint64_t two = second->value["text"];
    // The second text's pieces are "{\n", "X", the character and "!", so runs may reorder and skip
    // pieces.
    auto third = write_pieces({{1, 2}, {3, 4}, {0, 1}}, two);  // "X", "!", "{\n"
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ(read(file), "X!{\n");

    // A text once built on is not kept any more, nor one given up with the page: nothing is
    // written and the page is told to send the whole.
    zor::bridge::TicketStore tickets;
    const std::uint64_t four = write_pieces({"a", "b"}, third->value["text"])->value["text"];
    zor::bridge::release_page_resources(tickets);
    // "one" and "two" were built on, "four" was released with the page, and 999999 was never
    // given. Each answers with a null text and writes nothing.
    for (const std::uint64_t gone : {one, two, four, std::uint64_t{999999}}) {
        auto answer = write_pieces({{0, 1}}, gone);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->value, (zor::Json{{"text", nullptr}}));
    }
    EXPECT_EQ(read(file), "ab");

    // Refused, and the file stays as it is.
    ASSERT_TRUE(write_pieces({"k", "e", "p", "t"}, std::nullopt).ok());
    struct Refused {
        const char* why;
        zor::Json pieces;
        std::string staged;
    };
    // Each refusal leaves "kept" in place. Two of them are the byte counts: one cuts the two-byte
    // character, and the other leaves staged bytes unused or runs short of them.
    const Refused refusals[] = {
        {"runs without an earlier text", {{0, 1}}, ""},
        {"a staged count cutting a character", {1, 1}, "\xC3\xA9"},
        {"staged bytes left over", {1}, "ab"},
        {"too few staged bytes", {3}, "ab"},
        {"a piece that is no piece", {true}, ""},
        {"pieces that are no list", "text", ""},
    };
    for (const auto& refused : refusals) {
        EXPECT_FALSE(write_pieces(refused.pieces, std::nullopt, refused.staged).ok())
            << refused.why;
        EXPECT_EQ(read(file), "kept") << refused.why;
    }
    // Runs that are empty, reach past the earlier pieces or are no pair.
    for (const zor::Json& run : {zor::Json::array({2, 2}), zor::Json::array({3, 5}),
                                 zor::Json::array({0, 1, 2}), zor::Json::array({-1, 1})}) {
        // A fresh base for each run keeps every case independent of what the refusal before did to
        // its base.
        const std::uint64_t base = write_pieces({"k", "e", "p", "t"}, std::nullopt)->value["text"];
        auto refused = write_pieces(zor::Json::array({run}), base);
        EXPECT_FALSE(refused.ok()) << run.dump();
        EXPECT_EQ(read(file), "kept") << run.dump();
    }
    const std::uint64_t kept = write_pieces({"k", "e", "p", "t"}, std::nullopt)->value["text"];
    // A write that fails gives up the text it would have built on.
    std::filesystem::remove(at(file));
    // A folder where the file should be makes the write fail. That failure gives up the "kept"
    // base, so the next call gets a null text.
    make_dirs(file);
    EXPECT_FALSE(write_pieces({{0, 4}, "!"}, kept).ok());
    std::filesystem::remove(at(file));
    EXPECT_EQ(write_pieces({{0, 4}}, kept)->value, (zor::Json{{"text", nullptr}}));
    write(file, "kept");
    // Inline text and pieces together are refused.
    zor::Json both{{"path", file}, {"text", "x"}, {"pieces", {"x"}}};
    EXPECT_FALSE(write_file_text(call("write_file_text", both)).ok());
    auto outside =
        write_file_text(call("write_file_text", {{"path", at("~/x.txt")}, {"pieces", {"x"}}}));
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error(), "forbidden path: " + at("~/x.txt"));
    EXPECT_EQ(read(file), "kept");
}

TEST_F(FsOperations, RegisteredOperationsAnswerOnTheCallingThread) {
    zor::OperationTable table;
    zor::services::register_fs_operations(table);
    for (const char* name : {"file_exists", "list_directory", "file_info", "scan_folder",
                             "open_file", "read_file_bytes", "bytes_digest", "read_file_text",
                             "write_file_text", "make_directory"}) {
        // The ten file operations are registered under "fs", close_handle under "resources", and
        // there is no "remove".
        ASSERT_NE(table.find(name), nullptr) << name;
        EXPECT_EQ(table.find(name)->service, "fs");
    }
    ASSERT_NE(table.find("close_handle"), nullptr);
    EXPECT_EQ(table.find("close_handle")->service, "resources");
    EXPECT_EQ(table.find("remove"), nullptr);

    write(demos() + "/a.replay", "abc");
    GThread* const caller = g_thread_self();
    int calls = 0;
    std::optional<zor::Result<zor::OperationOutput>> answer;
    // run answers through the callback, not the return value. The loop below turns the default
    // GLib main context until the answer arrives.
    table.find("read_file_bytes")
        ->run(call("read_file_bytes", {{"path", demos() + "/a.replay"}}),
              [&](zor::Result<zor::OperationOutput> result) {
                  ++calls;
                  // The callback must run on the thread that called run, and exactly once.
                  EXPECT_EQ(g_thread_self(), caller);
                  answer.emplace(std::move(result));
              });
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_EQ((*answer)->bytes->view(), "abc");
}

}  // namespace
}  // namespace zor::services::fs
