/*
 * Answers one request URL of the application origin with a response built from the embedded
 * resource table. serve_resource_request takes the path after the origin. resolve percent-decodes
 * it, repairs its UTF-8 and looks it up through a chain of fallback keys that ends at index.html.
 * content_type then picks the type from the bytes' signature, or else from the requested name's
 * extension. Each lookup decompresses its entry afresh through load, which logs a damaged entry
 * and hides it. respond gives every answer, success or failure, the same two headers.
 */
#include "resources/resource_server.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/result.hpp"
#include "config/app_config.hpp"
#include "resources/decompress.hpp"

namespace zor::resources {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kLogDomain = "orvane-resources";

// Replaces each maximal ill-formed subsequence by one U+FFFD, as browsers decode text.
std::string to_utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // needed counts the continuation bytes still to come. low and high bound only the first
        // continuation byte, because the lead narrows it, and they are reset to 0x80..0xBF once
        // that byte is accepted.
        int needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
        } else {
            // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence, so each becomes its own
            // U+FFFD.
            out += kReplacement;
            ++i;
            continue;
        }
        size_t end = i + 1;
        int seen = 0;
        // Stops at the first byte out of range, so a cut-off sequence is replaced as a whole: E2
        // 82 followed by "A" gives one U+FFFD and then "A". E0 80 gives two, because 80 fails E0's
        // lower bound and is then read as a stray lead.
        while (seen < needed && end < in.size()) {
            const auto next = static_cast<unsigned char>(in[end]);
            if (next < low || next > high) break;
            low = 0x80;
            high = 0xBF;
            ++end;
            ++seen;
        }
        if (seen == needed)
            out.append(in.substr(i, end - i));
        else
            out += kReplacement;
        // i moves past every byte accepted but never past the one that broke the sequence, so that
        // byte is read again as a lead.
        i = end;
    }
    return out;
}

// -1 marks a character that is not a hex digit; both letter cases count.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Two more characters must follow: "%41" at the very end still decodes to "A", while "%4"
        // is copied as it is. A decoded byte may be NUL, "/" or part of invalid UTF-8; resolve
        // repairs only the UTF-8.
        if (in[i] == '%' && i + 2 < in.size()) {
            const int high = hex_value(in[i + 1]);
            const int low = hex_value(in[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

// The request path below the application origin; any other host of the scheme asks for the
// document.
std::string_view request_path(std::string_view url) {
    // The query and the fragment are cut first, so origin + "/app.js?v=2#top" yields "/app.js".
    url = url.substr(0, url.find_first_of("?#"));
    const std::string_view origin = config::kAppOrigin;
    // An empty result makes resolve serve index.html, both for a URL outside the origin and for
    // the bare origin itself.
    if (!url.starts_with(origin)) return {};
    const std::string_view rest = url.substr(origin.size());
    // "orvane://localhostile/..." names another host, not a path below this one.
    if (!rest.empty() && rest.front() != '/') return {};
    return rest;
}

// A linear search for the exact key; when several entries share a key, the first wins. Table keys
// begin with "/", so callers pass "/"-prefixed keys.
std::optional<std::string> load(const ResourceTable& table, std::string_view key,
                                const ResourceLog& log) {
    const auto it = std::find_if(table.entries.begin(), table.entries.end(),
                                 [&](const ResourceEntry& entry) { return entry.key == key; });
    if (it == table.entries.end()) return std::nullopt;
    auto bytes = decompress(*it);
    if (!bytes) {
        // A damaged entry is answered like a missing one.
        log(LogLevel::Error, bytes.error());
        return std::nullopt;
    }
    return std::move(bytes).value();
}

// The bytes may come from a fallback key while name stays the request's own, so a page found as
// "docs/index.html" is still typed by "docs".
struct Resolved {
    std::string name;  // what the request asked for; it decides the content type
    std::string bytes;
};

Result<Resolved> resolve(std::string_view request_path, const ResourceTable& table,
                         const ResourceLog& log) {
    // Only one trailing slash is dropped, and before decoding, so "/docs/" and "/docs" look up the
    // same keys.
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    const std::string path = to_utf8_lossy(percent_decode(request_path));
    // An empty path, from "/" or from request_path's empty answer, asks for index.html. Otherwise
    // one leading slash is removed here and put back as the key's prefix.
    std::string name = path.empty() ? "index.html" : path.starts_with('/') ? path.substr(1) : path;

    std::string key = "/" + name;
    auto bytes = load(table, key, log);
    // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and finally
    // "/index.html". The check at the top of the body stops at the first hit, and each further
    // attempt logs one debug line.
    for (const std::string& fallback :
         {name + ".html", name + "/index.html", std::string("index.html")}) {
        if (bytes) break;
        log(LogLevel::Debug, "Asset `" + name + "` not found; fallback to " + fallback);
        key = "/" + fallback;
        bytes = load(table, key, log);
    }
    // Only when index.html itself is missing or damaged does the request fail.
    if (!bytes) {
        std::string message = "asset not found: " + name;
        log(LogLevel::Error, message);
        return fail(std::move(message));
    }
    // key is the one that answered, so a fallback HTML page is repaired too; every other file
    // keeps its bytes exactly.
    if (key.ends_with(".html")) *bytes = to_utf8_lossy(*bytes);
    return Resolved{std::move(name), std::move(*bytes)};
}

// False when the bytes are too short to hold the signature at that offset, so a short file is
// never read past its end.
bool starts_with_bytes(std::string_view bytes, std::string_view signature, size_t offset = 0) {
    return bytes.size() >= offset + signature.size() &&
           bytes.substr(offset, signature.size()) == signature;
}

bool is_html_opening(std::string_view text) {
    // Tags that open an HTML document, matched without regard to letter case and followed by
    // a blank or ">", so "<b" does not match "<body-parts".
    static constexpr std::array<std::string_view, 17> kOpenings = {"<!DOCTYPE HTML",
                                                                   "<HTML",
                                                                   "<HEAD",
                                                                   "<SCRIPT",
                                                                   "<IFRAME",
                                                                   "<H1",
                                                                   "<DIV",
                                                                   "<FONT",
                                                                   "<TABLE",
                                                                   "<A",
                                                                   "<STYLE",
                                                                   "<TITLE",
                                                                   "<B",
                                                                   "<BODY",
                                                                   "<BR",
                                                                   "<P",
                                                                   "<!--"};
    for (const std::string_view opening : kOpenings) {
        // The text must be longer than the opening so that the byte after it exists: "<html" at
        // the very end is not recognised.
        if (text.size() <= opening.size()) continue;
        if (g_ascii_strncasecmp(text.data(), opening.data(), opening.size()) != 0) continue;
        const char after = text[opening.size()];
        // Only a space or ">" counts: "<p>" and "<P class" match, while "<pre>" and "<html"
        // followed by a line feed do not.
        if (after == ' ' || after == '>') return true;
    }
    return false;
}

std::optional<std::string_view> sniff(std::string_view bytes) {
    struct Signature {
        std::string_view magic;
        size_t offset;
        std::string_view type;
    };
    using namespace std::string_view_literals;
    static constexpr std::array<Signature, 16> kSignatures = {{
        {"\xFF\xD8\xFF"sv, 0, "image/jpeg"},
        {"\x89PNG\r\n\x1A\n"sv, 0, "image/png"},
        {"GIF87a"sv, 0, "image/gif"},
        {"GIF89a"sv, 0, "image/gif"},
        {"\x00\x00\x01\x00"sv, 0, "image/vnd.microsoft.icon"},
        {"wOFF"sv, 0, "font/woff"},
        {"wOF2"sv, 0, "font/woff2"},
        {"%PDF-"sv, 0, "application/pdf"},
        {"PK\x03\x04"sv, 0, "application/zip"},
        {"PK\x05\x06"sv, 0, "application/zip"},
        {"PK\x07\x08"sv, 0, "application/zip"},
        {"\x1F\x8B\x08"sv, 0, "application/gzip"},
        {"\x00"
         "asm"sv,
         0, "application/wasm"},
        {"ftypisom"sv, 4, "video/mp4"},
        {"ftypmp42"sv, 4, "video/mp4"},
        {"ftypmp41"sv, 4, "video/mp4"},
    }};
    // Binary signatures are tried before any text test, in table order; the mp4 entries are
    // matched at offset 4.
    for (const Signature& signature : kSignatures)
        if (starts_with_bytes(bytes, signature.magic, signature.offset)) return signature.type;
    // WebP needs two checks, "RIFF" at the start and "WEBP" at offset 8, with any four bytes
    // between them.
    if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8))
        return "image/webp";

    // Text openings may follow blank space (and a byte order mark).
    std::string_view text = bytes;
    // Only one byte order mark is skipped, then the listed blank characters. "<?xml" is matched
    // with exact case, unlike the HTML openings.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const size_t first = text.find_first_not_of(" \t\n\r\f");
    text.remove_prefix(first == std::string_view::npos ? text.size() : first);
    if (text.starts_with("<?xml")) return "text/xml";
    if (is_html_opening(text)) return "text/html";
    return std::nullopt;
}

std::string_view type_by_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    // Only the part after the last dot counts, and case matters: "a.min.js" gives "js",
    // "STYLE.CSS" finds no entry, and a name with no dot is compared whole.
    const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    }};
    for (const auto& [candidate, type] : kTypes)
        if (candidate == extension) return type;
    // Unknown and missing extensions are served as text/html, which covers extensionless fallback
    // names such as "docs".
    return "text/html";
}

// Every response, errors included, carries exactly these two headers, with the application origin
// as Access-Control-Allow-Origin; the body string is handed to Bytes::take.
ResourceResponse respond(int status, std::string type, std::string body) {
    ResourceResponse response;
    response.status = status;
    response.headers = {{"Access-Control-Allow-Origin", std::string(config::kAppOrigin)},
                        {"Content-Type", std::move(type)}};
    response.body = Bytes::take(std::move(body));
    return response;
}

}  // namespace

void log_to_glib(LogLevel level, const std::string& line) {
    // "%s" keeps any "%" in the line from being read as a format directive.
    g_log(kLogDomain, level == LogLevel::Debug ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING, "%s",
          line.c_str());
}

std::optional<Bytes> lookup_resource(const ResourceTable& table, std::string_view key,
                                     const ResourceLog& log) {
    // Unlike a request, this is an exact key with no fallbacks and no UTF-8 repair: the bytes come
    // back as decoded.
    auto bytes = load(table, key, log);
    if (!bytes) return std::nullopt;
    return Bytes::take(std::move(*bytes));
}

std::string content_type(std::string_view name, std::string_view bytes) {
    // An SVG opens like any XML text; its extension says more.
    if (!name.ends_with(".svg")) {
        if (const auto sniffed = sniff(bytes)) return std::string(*sniffed);
    }
    return std::string(type_by_extension(name));
}

ResourceResponse serve_resource_request(std::string_view url, const ResourceTable& table,
                                        const ResourceLog& log) {
    auto resolved = resolve(request_path(url), table, log);
    // A failed lookup answers 500, with the "asset not found" message as a plain-text body.
    if (!resolved) return respond(500, "text/plain", resolved.error());
    // The type is computed before the body is moved into the response, because content_type reads
    // those bytes.
    std::string type = content_type(resolved->name, resolved->bytes);
    return respond(200, std::move(type), std::move(resolved->bytes));
}

}  // namespace zor::resources
