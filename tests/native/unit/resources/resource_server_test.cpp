#include "resources/resource_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture_table.hpp"

namespace zor::resources {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The fallback document for every miss; its opening makes it typed text/html whatever name was
// requested.
const std::string kDocument =
    "<!doctype html>\n<html lang=\"en\"><head><script type=\"module\" "
    "src=\"/assets/index-Ab12.js\"></script></head><body><div id=\"app\"></div></body></html>\n";
const std::string kScript = "import{h as e}from\"./x\";console.log(\"<html>\");\n";
const std::string kStyle = "body{margin:0}\n";
const std::string kSpacedStyle = "p{color:red}\n";
const std::string kDocsPage = "<html><body>docs</body></html>";
const std::string kNotes = "plain words, no markup";
// It opens with an XML declaration, yet the .svg name decides its type.
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// A 1x1 grey baseline JPEG (JFIF).
const unsigned char kJpegBytes[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x1b, 0x12, 0x14, 0x17, 0x14, 0x11, 0x1b,
    0x17, 0x16, 0x17, 0x1e, 0x1c, 0x1b, 0x20, 0x28, 0x42, 0x2b, 0x28, 0x25, 0x25, 0x28, 0x51, 0x3a,
    0x3d, 0x30, 0x42, 0x60, 0x55, 0x65, 0x64, 0x5f, 0x55, 0x5d, 0x5b, 0x6a, 0x78, 0x99, 0x81, 0x6a,
    0x71, 0x90, 0x73, 0x5b, 0x5d, 0x85, 0xb5, 0x86, 0x90, 0x9e, 0xa3, 0xab, 0xad, 0xab, 0x67, 0x80,
    0xbc, 0xc9, 0xba, 0xa6, 0xc7, 0x99, 0xa8, 0xab, 0xa4, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x01,
    0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xff, 0xc4, 0x00, 0x14,
    0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x1f, 0xff, 0xd9};
// The explicit size keeps the zero bytes inside the array.
const std::string kJpeg(reinterpret_cast<const char*>(kJpegBytes), sizeof kJpegBytes);

// The corrupt entry stores text that is not a brotli stream with a recorded size of 100, so it
// never decodes. The spaced CSS name with a two-byte UTF-8 character is reached only through
// percent-encoded URLs.
testing::FixtureTable make_table() {
    testing::FixtureTable table;
    table.add("/favicon.jpg", kJpeg)
        .add("/assets/index-Ab12.js", kScript)
        .add("/assets/index-Cd34.css", kStyle)
        .add("/index.html", kDocument)
        .add("/assets/my file \xC3\xBC.css", kSpacedStyle)
        .add("/docs/index.html", kDocsPage)
        .add("/notes.txt.html", kNotes)
        .add("/icon.svg", kSvg)
        .add_packed("/corrupt.js", "not brotli", 100);
    return table;
}

struct Captured {
    std::vector<std::pair<LogLevel, std::string>> lines;
    // The hook captures this, so the Captured object must outlive every request that uses the
    // hook.
    ResourceLog hook() {
        return [this](LogLevel level, const std::string& line) { lines.emplace_back(level, line); };
    }
};

// Only Content-Type varies between expected answers; the allowed origin is the same for successes
// and for the 500 answer.
Headers ok_headers(const std::string& type) {
    return {{"Access-Control-Allow-Origin", "orvane://localhost"}, {"Content-Type", type}};
}

struct ServeCase {
    const char* url;
    // Points at one of the constants above; bodies are compared by content.
    const std::string* body;
    const char* type;
};

class ServeRequest : public ::testing::TestWithParam<ServeCase> {};

// Every success carries exactly these two headers: no content security policy, nothing else.
TEST_P(ServeRequest, AnswersTheResourceWithExactlyTwoHeaders) {
    // The fixture must stay alive while its table is used, because table entries point into its
    // deques.
    const auto fixture = make_table();
    Captured log;
    const ResourceResponse response =
        serve_resource_request(GetParam().url, fixture.table(), log.hook());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, ok_headers(GetParam().type));
    EXPECT_EQ(response.body.view(), *GetParam().body);
}

// "?x=1#y" and "#y?x=1" both give the script, so query and fragment are cut wherever either
// starts. "localhostfavicon.jpg" is a different host and gets the document.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeRequest,
    ::testing::Values(
        ServeCase{"orvane://localhost/index.html", &kDocument, "text/html"},
        ServeCase{"orvane://localhost/", &kDocument, "text/html"},
        ServeCase{"orvane://localhost", &kDocument, "text/html"},
        ServeCase{"orvane://localhost/index.html/", &kDocument, "text/html"},
        ServeCase{"orvane://localhost/assets/index-Ab12.js?x=1#y", &kScript, "text/javascript"},
        ServeCase{"orvane://localhost/assets/index-Ab12.js#y?x=1", &kScript, "text/javascript"},
        ServeCase{"orvane://localhost/assets/index-Cd34.css", &kStyle, "text/css"},
        ServeCase{"orvane://localhost/favicon.jpg", &kJpeg, "image/jpeg"},
        ServeCase{"orvane://localhost/icon.svg", &kSvg, "image/svg+xml"},
        // Folder and client-side paths: the document after three misses, typed by its opening.
        ServeCase{"orvane://localhost/assets/", &kDocument, "text/html"},
        ServeCase{"orvane://localhost/login", &kDocument, "text/html"},
        ServeCase{"orvane://localhost/login?next=/favicon.jpg", &kDocument, "text/html"},
        // Percent-encoding is decoded before the lookup; bad escapes and bad UTF-8 simply miss.
        ServeCase{"orvane://localhost/index%2Ehtml", &kDocument, "text/html"},
        ServeCase{"orvane://localhost/assets/my%20file%20%C3%BC.css", &kSpacedStyle, "text/css"},
        ServeCase{"orvane://localhost/index.html%2", &kDocument, "text/html"},
        ServeCase{"orvane://localhost/%zzindex.html", &kDocument, "text/html"},
        ServeCase{"orvane://localhost/%FF%C3", &kDocument, "text/html"},
        // Another host of the scheme asks for the document, whatever its path.
        ServeCase{"orvane://otherhost/favicon.jpg", &kDocument, "text/html"},
        ServeCase{"orvane://localhostfavicon.jpg", &kDocument, "text/html"},
        // Fallbacks of steps 5 and 6; the type follows the requested name, not the key served.
        ServeCase{"orvane://localhost/docs", &kDocsPage, "text/html"},
        ServeCase{"orvane://localhost/docs/", &kDocsPage, "text/html"},
        ServeCase{"orvane://localhost/notes.txt", &kNotes, "text/plain"},
        // A damaged entry is answered like a missing one.
        ServeCase{"orvane://localhost/corrupt.js", &kDocument, "text/html"}));

// "log%69n/" decodes to login and loses its trailing slash, so each of the three misses logs that
// name before index.html is hit. A direct hit logs nothing.
TEST(ServeRequestLog, EachMissWritesOneDebugLineWithTheDecodedName) {
    const auto fixture = make_table();
    Captured log;
    const auto response =
        serve_resource_request("orvane://localhost/log%69n/", fixture.table(), log.hook());
    EXPECT_EQ(response.status, 200);
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Debug, "Asset `login` not found; fallback to login.html"},
        {LogLevel::Debug, "Asset `login` not found; fallback to login/index.html"},
        {LogLevel::Debug, "Asset `login` not found; fallback to index.html"},
    };
    EXPECT_EQ(log.lines, expected);

    log.lines.clear();
    (void)serve_resource_request("orvane://localhost/%FF", fixture.table(), log.hook());
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front().second,
              "Asset `\xEF\xBF\xBD` not found; fallback to \xEF\xBF\xBD.html");

    log.lines.clear();
    (void)serve_resource_request("orvane://localhost/favicon.jpg", fixture.table(), log.hook());
    EXPECT_TRUE(log.lines.empty());
}

TEST(ServeRequestLog, DamagedEntryIsReportedAsAnError) {
    const auto fixture = make_table();
    Captured log;
    (void)serve_resource_request("orvane://localhost/corrupt.js", fixture.table(), log.hook());
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front().first, LogLevel::Error);
    EXPECT_NE(log.lines.front().second.find("/corrupt.js"), std::string::npos);
}

// Only content typed text/html is repaired. In index.html, \xFF and the truncated \xE2\x82 each
// become one U+FFFD, giving two. page.html keeps its NUL and its valid two-byte sequence, and
// "/page" reaches it through the .html fallback. data.bin, typed by its .bin extension, gets the
// same bad bytes back untouched.
TEST(ServeRequestHtml, InvalidUtf8InADocumentIsReplacedOtherBytesAreNot) {
    testing::FixtureTable fixture;
    fixture.add("/index.html", "<!doctype html><p>\xFF\xE2\x82</p>")
        .add("/page.html", std::string("<p>a\0b\xC3\xA9</p>", 11))
        .add("/data.bin", "\xFF\xE2\x82");
    Captured log;
    // A maximal bad sequence becomes one U+FFFD.
    EXPECT_EQ(
        serve_resource_request("orvane://localhost/", fixture.table(), log.hook()).body.view(),
        "<!doctype html><p>\xEF\xBF\xBD\xEF\xBF\xBD</p>");
    EXPECT_EQ(
        serve_resource_request("orvane://localhost/page", fixture.table(), log.hook()).body.view(),
        std::string("<p>a\0b\xC3\xA9</p>", 11));
    EXPECT_EQ(serve_resource_request("orvane://localhost/data.bin", fixture.table(), log.hook())
                  .body.view(),
              "\xFF\xE2\x82");
}

// missing has no index.html and damaged has one that fails to decode; both must end the fallback
// chain the same way. The message names the decoded path without its leading slash, query or
// fragment.
TEST(ServeRequestFailure, WithoutADocumentAnswers500AsPlainText) {
    testing::FixtureTable missing;
    missing.add("/favicon.jpg", kJpeg);
    testing::FixtureTable damaged;
    damaged.add_packed("/index.html", "garbage", 10);
    for (const auto* fixture : {&missing, &damaged}) {
        Captured log;
        const auto response =
            serve_resource_request("orvane://localhost/login?x#y", fixture->table(), log.hook());
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(response.headers, ok_headers("text/plain"));
        EXPECT_EQ(response.body.view(), "asset not found: login");
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back(),
                  std::make_pair(LogLevel::Error, std::string("asset not found: login")));
    }
}

// Keys must match exactly, including the leading '/'. A damaged entry gives an empty result, just
// as a missing one does.
TEST(LookupResource, AnswersFreshBytesOrNothing) {
    const auto fixture = make_table();
    const auto table = fixture.table();
    const auto ignore = [](LogLevel, const std::string&) {};
    const auto style = lookup_resource(table, "/assets/index-Cd34.css", ignore);
    ASSERT_TRUE(style);
    EXPECT_EQ(style->view(), kStyle);
    EXPECT_FALSE(lookup_resource(table, "/missing.css", ignore));
    EXPECT_FALSE(lookup_resource(table, "assets/index-Cd34.css", ignore));
    EXPECT_FALSE(lookup_resource(table, "/corrupt.js", ignore));
}

struct TypeCase {
    const char* name;
    std::string bytes;
    const char* type;
};

class ResourceContentType : public ::testing::TestWithParam<TypeCase> {};

// Known byte signatures are checked before the name, so a PNG named logo.css is typed image/png.
TEST_P(ResourceContentType, SignatureFirstThenExtension) {
    EXPECT_EQ(content_type(GetParam().name, GetParam().bytes), GetParam().type)
        << GetParam().name << " / " << GetParam().bytes.substr(0, 16);
}

using namespace std::string_literals;

// An HTML opening may follow whitespace or a byte-order mark and is matched regardless of case.
// Names whose extension is not in the table, such as a.png with non-PNG bytes, tar.gz or no
// extension at all, default to text/html.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceContentType,
    ::testing::Values(
        // Signatures win over the extension.
        TypeCase{"favicon.jpg", kJpeg, "image/jpeg"},
        TypeCase{"logo.css", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        TypeCase{"a.js", "GIF89a\x01\0\x01\0"s, "image/gif"},
        TypeCase{"a.txt", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        TypeCase{"doc", "%PDF-1.7\n"s, "application/pdf"},
        TypeCase{"a.json", "PK\x03\x04\x14\0"s, "application/zip"},
        TypeCase{"a.json", "\x1f\x8b\x08\0\0\0"s, "application/gzip"},
        TypeCase{"app.bin", "\0asm\x01\0\0\0"s, "application/wasm"},
        TypeCase{"index.html", "<!doctype html>", "text/html"},
        TypeCase{"login", " \r\n\t<HTML lang=en>", "text/html"},
        TypeCase{"page.txt", "\xEF\xBB\xBF<p>hello</p>", "text/html"},
        TypeCase{"page.txt", "<!-- note -->", "text/html"},
        TypeCase{"feed.json", "<?xml version=\"1.0\"?><feed/>", "text/xml"},
        // Openings that only resemble HTML fall through to the extension.
        TypeCase{"a.txt", "<bold>", "text/plain"}, TypeCase{"a.txt", "<html", "text/plain"},
        TypeCase{"a.js", "const a = '<html>';", "text/javascript"},
        // An SVG is not typed by its XML opening.
        TypeCase{"icon.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
        // The extension table, on bytes without a known signature.
        TypeCase{"a.css", "", "text/css"}, TypeCase{"a.less", "", "text/css"},
        TypeCase{"a.sass", "", "text/css"}, TypeCase{"a.styl", "", "text/css"},
        TypeCase{"a.csv", "a,b", "text/csv"}, TypeCase{"a.html", "hi", "text/html"},
        TypeCase{"favicon.ico", "", "image/vnd.microsoft.icon"},
        TypeCase{"a.js", "", "text/javascript"}, TypeCase{"a.mjs", "", "text/javascript"},
        TypeCase{"a.json", "{}", "application/json"},
        TypeCase{"a.jsonld", "{}", "application/ld+json"}, TypeCase{"a.mp4", "", "video/mp4"},
        TypeCase{"a.bin", "", "application/octet-stream"}, TypeCase{"a.rtf", "", "application/rtf"},
        TypeCase{"a.svg", "", "image/svg+xml"}, TypeCase{"a.txt", "", "text/plain"},
        TypeCase{"a.png", "not a png", "text/html"}, TypeCase{"README", "", "text/html"},
        TypeCase{"archive.tar.gz", "", "text/html"}, TypeCase{"assets", "", "text/html"}));

}  // namespace
}  // namespace zor::resources
