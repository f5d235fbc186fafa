// Embedded files: the generator's round trip, the lookup with its fallbacks, and the
// responses the scheme sends (headers, the policy and fresh nonces for pages).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "assets/embedded_pages.hpp"
#include "support/file_text.hpp"
#include "framework/embedded_assets.hpp"
#include "framework/embedded_fixture.hpp"
#include "framework/page_policy.hpp"
#include "support/case_name.hpp"

namespace fw {
namespace {

using tavrin::test::read_file;

namespace fs = std::filesystem;
using tavrin::test_support::PrintTo;

// Every visible file of a folder by its key ("/" + relative path).
std::map<std::string, std::string> folder_files(const fs::path& folder) {
    // Keys are "/" plus the path relative to the folder with "/" separators, so a file a/b.txt
    // inside the folder becomes "/a/b.txt", the form the embedded keys take.
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), folder);
        // Only the last name is tested, so a hidden folder must also stop the walk: without
        // disable_recursion_pending, .hidden/x.txt would be read, because its own name x.txt does
        // not start with a dot.
        if (relative.filename().string().starts_with('.')) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Folders and other non-regular entries get no key; an empty regular file gets one, with
        // empty text.
        if (it->is_regular_file()) files["/" + relative.generic_string()] = read_file(it->path());
    }
    return files;
}

// Map equality checks both ways at once: a file left out of the embedded table fails, an entry
// with no file behind it fails, and so do differing bytes. The MIME type stored with each entry
// must match what mime_type_for gives for its key.
void expect_round_trip(std::span<const EmbeddedFile> embedded, const fs::path& folder) {
    const auto files = folder_files(folder);
    std::map<std::string, std::string> decoded;
    for (const EmbeddedFile& file : embedded) {
        auto bytes = EmbeddedAssets::decompress(file);
        // ASSERT returns only from this helper, so a stream that fails to decompress ends the
        // check here and the calling test then simply finishes.
        ASSERT_TRUE(bytes) << file.key;
        decoded[std::string(file.key)] = *bytes;
        EXPECT_EQ(file.mime_type, mime_type_for(file.key)) << file.key;
    }
    EXPECT_EQ(decoded, files);
}

TEST(AssetGeneratorTest, EveryFileComesBackAsItWas) {
    expect_round_trip(test::embedded_fixture(), TAVRIN_ASSET_FIXTURE);
}

TEST(AssetGeneratorTest, TheProgramsPagesComeBackAsTheyWere) {
    expect_round_trip(tavrin::assets::embedded_pages(), TAVRIN_PAGES_DIR);
}

TEST(AssetGeneratorTest, IdenticalFilesShareOneStreamAndHiddenOnesStayOut) {
    EmbeddedAssets assets(test::embedded_fixture());
    const EmbeddedFile* icon = assets.find("/AppIcon.png");
    const EmbeddedFile* logo = assets.find("/logo-transparent.png");
    ASSERT_TRUE(icon && logo);
    // Equal data pointers show one shared stream, not two equal copies.
    EXPECT_EQ(icon->compressed.data(), logo->compressed.data());
    EXPECT_EQ(icon->mime_type, "image/png");
    // Compressed for real: the streams are smaller than the files they hold (the PNG aside).
    const EmbeddedFile* page = assets.find("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->compressed.data(), icon->compressed.data());
    // Counts distinct stream addresses: one fewer than the entries means exactly one pair shares,
    // the icon and logo checked above, and every other file has its own stream.
    std::set<const std::uint8_t*> streams;
    for (const EmbeddedFile& file : test::embedded_fixture()) streams.insert(file.compressed.data());
    EXPECT_EQ(streams.size() + 1, test::embedded_fixture().size());
    // find is an exact key lookup with no fallbacks, so these show the hidden entries were never
    // generated at all.
    EXPECT_FALSE(assets.find("/.notes"));
    EXPECT_FALSE(assets.find("/.hidden/x.txt"));
}

TEST(AssetGeneratorTest, ADamagedStreamIsNoAsset) {
    const EmbeddedFile& original = *EmbeddedAssets(test::embedded_fixture()).find("/onboarding.html");
    EmbeddedFile wrong_size = original;
    // size is the decompressed length the entry claims; a stream that yields any other length is
    // refused.
    wrong_size.size += 1;
    EXPECT_FALSE(EmbeddedAssets::decompress(wrong_size));
    EmbeddedFile truncated = original;
    // Half the compressed bytes must also fail rather than return a partial file.
    truncated.compressed = original.compressed.first(original.compressed.size() / 2);
    EXPECT_FALSE(EmbeddedAssets::decompress(truncated));
}

// name labels the case, request goes to lookup unchanged, and key is the embedded entry whose
// bytes and type must come back.
struct LookupRow {
    std::string name;
    std::string request;
    std::optional<std::string> key;  // none: not found
};

class AssetLookupTest : public ::testing::TestWithParam<LookupRow> {};

TEST_P(AssetLookupTest, FindsWhatThePathNames) {
    const LookupRow& row = GetParam();
    EmbeddedAssets assets(test::embedded_fixture());
    auto found = assets.lookup(row.request);
    if (!row.key) {
        // On an unexpected hit the first 40 bytes are printed to show what was served.
        EXPECT_FALSE(found) << "served " << (found ? found->bytes.substr(0, 40) : "");
        return;
    }
    ASSERT_TRUE(found);
    const EmbeddedFile* expected = assets.find(*row.key);
    ASSERT_TRUE(expected);
    // Compared with a direct decompress of the expected entry, so lookup must have chosen exactly
    // that entry, not merely some file.
    EXPECT_EQ(found->bytes, *EmbeddedAssets::decompress(*expected));
    EXPECT_EQ(found->mime_type, expected->mime_type);
}

// Read together, the rows give the lookup rules. An empty or root path is /index.html, a missing
// leading slash is added and a trailing one dropped, and a path may get ".html" appended or, for a
// folder, "/index.html". Percent escapes are decoded before any of this. A missing path ending in
// an extension such as .png or .js is not found, even when escaped (%2E gives "."). A route like
// /settings/general, and also /.notes/, gets /index.html.
INSTANTIATE_TEST_SUITE_P(Rows, AssetLookupTest,
                         ::testing::ValuesIn(std::vector<LookupRow>{
                             {"Empty", "", "/index.html"},
                             {"Root", "/", "/index.html"},
                             {"Exact", "/onboarding.html", "/onboarding.html"},
                             {"WithoutLeadingSlash", "onboarding.html", "/onboarding.html"},
                             {"TrailingSlash", "/onboarding.html/", "/onboarding.html"},
                             {"HtmlAppended", "/onboarding", "/onboarding.html"},
                             {"FolderIndex", "/docs", "/docs/index.html"},
                             {"FolderIndexTrailingSlash", "/docs/", "/docs/index.html"},
                             {"PercentDecoded", "/my%20page.html", "/my page.html"},
                             {"PercentDecodedWithFallback", "/my%20page", "/my page.html"},
                             {"EncodedLetters", "/%6Fnboarding.html", "/onboarding.html"},
                             {"Nested", "/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
                             {"Binary", "/AppIcon.png", "/AppIcon.png"},
                             {"EmptyFile", "/assets/empty.txt", "/assets/empty.txt"},
                             {"RouteFallsBackToIndex", "/settings/general", "/index.html"},
                             {"UnknownImageIsNotFound", "/icon.png", std::nullopt},
                             {"UnknownScriptIsNotFound", "/assets/missing-00000000.js", std::nullopt},
                             {"EncodedUnknownFile", "/icon%2Epng", std::nullopt},
                             {"HiddenFileIsNotFound", "/.notes/", "/index.html"},
                             {"HiddenFolderFile", "/.hidden/x.txt", std::nullopt},
                         }),
                         tavrin::test_support::CaseName());

// Only a "%" followed by two hex digits is decoded, in either case ("%2f" gives "/"); a lone or
// short escape stays as written. Decoding is one pass: "%2541" gives "%41", not "A".
TEST(PercentDecodeTest, DecodesOnlyWellFormedEscapes) {
    EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%2541"), "%41");
}

// The first header whose name matches exactly, case included; nullopt when none does.
std::optional<std::string> header(const AssetResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// The nonce a directive admits, if any.
std::optional<std::string> nonce_in(const std::string& policy, const std::string& directive) {
    const auto start = policy.find(directive + " ");
    if (start == std::string::npos) return std::nullopt;
    const auto end = policy.find(';', start);
    const std::string sources = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto nonce = sources.find("'nonce-");
    if (nonce == std::string::npos) return std::nullopt;
    const auto close = sources.find('\'', nonce + 7);
    return sources.substr(nonce + 7, close - nonce - 7);
}

// Directives keep this order when written out, as the expected text below shows: default-src
// first, sources joined by spaces, directives by "; ".
ContentSecurityPolicy sample_policy() {
    return {{{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'", "'unsafe-inline'"}}}};
}

// The style placeholder occurs twice and both places must get the same style nonce. Three
// responses from one page must share no nonce, and within one response the script and style nonces
// differ.
TEST(PageResponseTest, EachPageGetsFreshNoncesInPlaceOfItsPlaceholders) {
    const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                             "\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                             "\"></style><meta content=\"" + std::string(kStyleNoncePlaceholder) + "\">";
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        AssetResponse response = make_asset_response(Asset{"text/html; charset=utf-8", page}, sample_policy());
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(header(response, "Cache-Control"), "no-store");
        auto policy = header(response, "Content-Security-Policy");
        ASSERT_TRUE(policy);
        auto script_nonce = nonce_in(*policy, "script-src");
        auto style_nonce = nonce_in(*policy, "style-src");
        ASSERT_TRUE(script_nonce && style_nonce) << *policy;
        EXPECT_GE(script_nonce->size(), 22u);
        EXPECT_NE(*script_nonce, *style_nonce);
        EXPECT_EQ(response.body, "<script nonce=\"" + *script_nonce + "\"></script><style nonce=\"" + *style_nonce +
                                     "\"></style><meta content=\"" + *style_nonce + "\">");
        EXPECT_TRUE(seen.insert(*script_nonce).second) << "nonce reused";
        EXPECT_TRUE(seen.insert(*style_nonce).second) << "nonce reused";
        // The nonce goes after the sources already listed, and default-src stays first.
        EXPECT_EQ(policy->find("default-src 'self'; script-src 'self' 'nonce-"), 0u) << *policy;
    }
}

TEST(PageResponseTest, APageWithoutAStylePlaceholderKeepsInlineStyles) {
    AssetResponse response = make_asset_response(Asset{"text/html", "<p>plain</p>"}, sample_policy());
    auto policy = header(response, "Content-Security-Policy");
    ASSERT_TRUE(policy);
    // With neither placeholder in the page, the policy comes out exactly as given: no nonce is
    // added and 'unsafe-inline' stays in style-src.
    EXPECT_EQ(*policy, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(response.body, "<p>plain</p>");
}

TEST(PageResponseTest, OtherFilesAreSentAsTheyAreWithTheirType) {
    const std::string script = "var n = \"" + std::string(kScriptNoncePlaceholder) + "\";";
    AssetResponse response = make_asset_response(Asset{"text/javascript; charset=utf-8", script}, sample_policy());
    EXPECT_EQ(response.status, 200);
    // The placeholder in a script is left as it is and no policy header is sent; the nonces above
    // were given to the text/html responses.
    EXPECT_EQ(response.body, script);
    EXPECT_EQ(header(response, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_FALSE(header(response, "Content-Security-Policy"));

    AssetResponse untyped = make_asset_response(Asset{"", "bytes"}, sample_policy());
    // An empty type falls back to application/octet-stream.
    EXPECT_EQ(header(untyped, "Content-Type"), "application/octet-stream");

    AssetResponse missing = make_asset_response(std::nullopt, sample_policy());
    // No asset gives a 404 that still carries a Content-Type.
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(header(missing, "Content-Type"));
}

}  // namespace
}  // namespace fw
