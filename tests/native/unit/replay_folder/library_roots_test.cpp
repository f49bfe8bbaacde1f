/*
 * Pins down how library_roots pulls library folder paths out of libraryfolders text. The checks
 * are a hand-written example, a table of one-line edge cases, and real fixture files read from
 * ZOR_TESTDATA_DIR, each comparing the returned list with the expected roots. The edge cases fix
 * the line rule: the first quoted token must be exactly "path", the value runs to the next quote
 * or the end of the line, and backslashes stay as written.
 */
#include "replay_folder/library_roots.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zor::replay_folder {
namespace {

using Roots = std::vector<std::string>;

// A missing fixture records a failure but still returns empty text, and the caller's ASSERT_FALSE
// then stops the test.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(ZOR_TESTDATA_DIR) + "/libraryfolders/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". A last line without an LF gets no CR.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(LibraryRoots, WorkedExampleGivesBothLibrariesInOrder) {
    const std::string text =
        "\"libraryfolders\"\n"
        "{\n"
        "\t\"0\"\n"
        "\t{\n"
        "\t\t\"path\"\t\t\"/home/user/.local/share/Steam\"\n"
        "\t\t\"label\"\t\t\"\"\n"
        "\t\t\"apps\"\n"
        "\t\t{\n"
        "\t\t\t\"77\"\t\t\"12\"\n"
        "\t\t}\n"
        "\t}\n"
        "\t\"1\"\n"
        "\t{\n"
        "\t\t\"path\"\t\t\"/mnt/games/SteamLibrary\"\n"
        "\t}\n"
        "}\n";
    // Only the two "path" lines count. "label", "apps" and the numbered keys are skipped, and the
    // roots keep file order.
    EXPECT_EQ(library_roots(text),
              (Roots{"/home/user/.local/share/Steam", "/mnt/games/SteamLibrary"}));
}

struct LineCase {
    const char* what;
    std::string text;
    Roots roots;
};

class LibraryRootsLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(LibraryRootsLines, YieldsExpectedRoots) {
    EXPECT_EQ(library_roots(GetParam().text), GetParam().roots) << GetParam().what;
}

// Only a CR right before an LF is dropped. In the escaped-quote row the backslash is not an
// escape, so the value "C:\" ends at the next quote.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LibraryRootsLines,
    ::testing::Values(
        LineCase{"empty text", "", {}}, LineCase{"only line feeds", "\n\n", {}},
        LineCase{"no qualifying line", "\"label\"\t\"/a\"\n{\n}\n", {}},
        LineCase{"key letter case matters", "\"Path\"\t\"/a\"\n\"PATH\"\t\"/b\"\n", {}},
        LineCase{"blank inside the key", "\" path\"\t\"/a\"\n\"path \"\t\"/b\"\n", {}},
        LineCase{"key alone", "\t\t\"path\"\n", {}},
        LineCase{"key and one more quote only", "\"path\" \"\n", {""}},
        LineCase{"quoted empty value", "\t\t\"path\"\t\t\"\"\n", {""}},
        LineCase{"three quotes take the rest of the line",
                 "\"path\"\t\"/games/my lib  \n",
                 {"/games/my lib  "}},
        LineCase{"text after the fourth quote ignored", "\"path\" \"/a\" \"/b\" junk\n", {"/a"}},
        LineCase{"anything without quotes around the tokens", "x{ \"path\" : = \"/a\" }\n", {"/a"}},
        LineCase{"blanks inside the value kept", "\"path\"\t\" /a b \"\n", {" /a b "}},
        LineCase{"doubled backslashes kept",
                 "\"path\"\t\t\"D:\\\\Games\\\\Steam\"\n",
                 {"D:\\\\Games\\\\Steam"}},
        LineCase{"escaped quote ends the value", "\"path\"\t\"C:\\\"x\"\n", {"C:\\"}},
        LineCase{"duplicates kept in order",
                 "\"path\" \"/a\"\n\"path\" \"/b\"\n\"path\" \"/a\"\n",
                 {"/a", "/b", "/a"}},
        LineCase{"last line without a line feed", "\"path\" \"/a\"\n\"path\" \"/b\"", {"/a", "/b"}},
        LineCase{"CR LF line endings", "\"path\" \"/a\"\r\n\"path\" \"/b\r\n", {"/a", "/b"}},
        LineCase{"CR elsewhere stays in the line", "\"path\" \"/a\r/b\n", {"/a\r/b"}},
        LineCase{"CR at the end of the text stays", "\"path\" \"/a\r", {"/a\r"}},
        LineCase{"the key must be the first quoted token", "\"x\" \"path\" \"/a\"\n", {}}));

struct FileCase {
    const char* file;
    Roots roots;
};

class LibraryRootsRealFiles : public ::testing::TestWithParam<FileCase> {};

// Real files hold Windows folders with doubled backslashes; they must come out untouched,
// and a CR LF copy of each file must give the same roots.
TEST_P(LibraryRootsRealFiles, YieldsTheNamedLibraries) {
    const std::string text = read_fixture(GetParam().file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(library_roots(text), GetParam().roots);
    EXPECT_EQ(library_roots(with_crlf(text)), GetParam().roots);
}

// The raw string keeps the doubled backslashes exactly as they appear in the file text.
const std::string kProgramFiles = R"x(C:\\Program Files (x86)\\Steam)x";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LibraryRootsRealFiles,
    ::testing::Values(
        FileCase{"01-concrete18-steam-library-tracker.vdf", {kProgramFiles, R"(P:\\SteamLibrary)"}},
        FileCase{"02-rbits0-linux-home-noeol.vdf", {"/home/riley/.steam/steam"}},
        FileCase{"03-tidvn-steambackup-config.vdf", {R"(M:\\Steam)"}},
        FileCase{
            "04-russjudge-artemismanager-4libs.vdf",
            {kProgramFiles, R"(D:\\SteamLibrary)", R"(E:\\SteamLibrary)", R"(F:\\SteamLibrary)"}},
        FileCase{"05-barotrauma-modmanager-steamcmd-spaces.vdf",
                 {R"(C:\\Users\\Mason\\Desktop\\Trusted Seas Server Tools)"}},
        FileCase{"06-kyugg-3libs.vdf",
                 {R"(C:\\Games\\Steam)", R"(D:\\SteamLibrary)", R"(F:\\SteamLibrary)"}},
        FileCase{"07-opensage-6libs-verified.vdf",
                 {kProgramFiles, R"(I:\\games\\SteamLibrary)", R"(G:\\SteamLibrary)",
                  R"(H:\\SteamLibrary)", R"(E:\\SteamLibrary)", R"(F:\\SteamLibrary)"}},
        FileCase{"08-bhmodloaderlinux-wine-zdrive.vdf", {R"(Z:\\home\\twig\\.steam\\steam)"}},
        // The old flat formats name libraries by number, without a "path" key: nothing is read.
        FileCase{"09-steam-dummy-old-numbered.vdf", {}},
        FileCase{"10-steam-dummy-old-empty-value.vdf", {}},
        FileCase{"11-ciberusgg-csgo-steamcmd-old-nolibs.vdf", {}},
        FileCase{"nitrox-142-old-numbered.vdf", {}},
        FileCase{"steamshutdown-35-transitional-flat.vdf", {}},
        FileCase{"steamlocate-3-contentstatsid-nested.vdf",
                 {kProgramFiles, R"(D:\\SteamLibrary)"}}));

}  // namespace
}  // namespace zor::replay_folder
