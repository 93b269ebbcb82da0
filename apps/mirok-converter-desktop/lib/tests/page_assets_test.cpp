// The embedded pages as the hosts serve them: asset lookup and decompression, the
// content security policy of a served page and the opener's address rule.
#include <gtest/gtest.h>

#include <string>

#include "mirok/desktop/app_config.h"
#include "mirok/desktop/page_assets.h"

namespace mirok::desktop {
namespace {

// Brotli streams written out here (made once with a reference encoder).
constexpr unsigned char kPageBrotli[] = {27,  24,  0,   248, 141, 147, 76,  253, 250,
                                         212, 62,  112, 161, 181, 138, 39,  189, 100,
                                         17,  166, 48,  80,  102, 32,  251, 0};
// 25 bytes, the size recorded for the page below: 15 for the doctype, 3 for the opening tag, 3 for
// the one Chinese character in UTF-8 and 4 for the closing tag.
constexpr std::string_view kPageText = "<!doctype html><p>页</p>";
constexpr unsigned char kScriptBrotli[] = {11,  5,  128, 119, 105, 110, 100, 111,
                                           119, 46, 120, 61,  49,  59,  3};

// The number in each row is the size after decompression, not the length of the stream. The
// script's text has 11 characters, so the row that says 12 does not match its own stream.
constexpr EmbeddedAsset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", kPageBrotli, 25},
    {"/assets/index-abc.js", "text/javascript; charset=utf-8", kScriptBrotli, 11},
    // Recorded with the wrong size: must not be served.
    {"/broken.js", "text/javascript; charset=utf-8", kScriptBrotli, 12},
};
// The transport reuses the page's stream so that the two parts of the bridge differ and their
// order can be seen.
constexpr EmbeddedAsset kHostScripts[] = {
    {"/bridge-core.js", "text/javascript; charset=utf-8", kScriptBrotli, 11},
    {"/http-transport.js", "text/javascript; charset=utf-8", kPageBrotli, 25},
};
constexpr std::string_view kGlobalHashes[] = {"'sha256-GLOBAL='"};
// Inline hashes are tied to a page key. The second page has no asset above, yet a policy can be
// asked for it, since its hash is found by key.
constexpr InlineScriptHash kInlineHashes[] = {{"/index.html", "'sha256-INLINE='"},
                                              {"/other.html", "'sha256-OTHER='"}};
const EmbeddedAssetTable kTable{kAssets, kGlobalHashes, kInlineHashes, kHostScripts};

TEST(PageAssets, RequestPathsMapToAssetKeys) {
  struct Case {
    std::string_view request;
    std::string_view key;
  };
  // The root and the empty path both mean the index page, and a query or fragment is cut off
  // before the lookup.
  for (const Case& c : {Case{"/", "/index.html"}, Case{"", "/index.html"},
                        Case{"/?token=abc", "/index.html"}, Case{"/index.html#top", "/index.html"},
                        Case{"/assets/index-abc.js?v=1", "/assets/index-abc.js"}}) {
    EXPECT_EQ(page_asset_key(c.request), c.key) << c.request;
  }
}

TEST(PageAssets, ServesDecompressedBytesAndRefusesUnknownOrDamagedAssets) {
  auto page = find_page_asset(kTable, "/?token=t");
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->media_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->bytes, kPageText);
  EXPECT_EQ(find_page_asset(kTable, "/assets/index-abc.js")->bytes, "window.x=1;");

  EXPECT_FALSE(find_page_asset(kTable, "/missing.png"));
  EXPECT_FALSE(find_page_asset(kTable, "/broken.js"));
  // A path with ".." is not resolved to the page it would lead to; it is simply an unknown key.
  EXPECT_FALSE(find_page_asset(kTable, "/../index.html"));
}

TEST(PageAssets, HostBridgeIsTheCoreFollowedByTheHostsTransport) {
  // Each part is followed by a newline, the last one too, so a script without a final line break
  // cannot run into the next.
  EXPECT_EQ(host_bridge_script(kTable, HostTransport::HttpFetch),
            "window.x=1;\n" + std::string(kPageText) + "\n");
}

TEST(ContentSecurityPolicy, FixedDirectivesThenThePagesScriptsThenNoFramesFormsOrBase) {
  AppContext context = build_app_context(kTable);
  // Without a third argument, connect-src names the default bridge origin. In script-src the
  // global hashes come before those of the page, and the whole text is compared, so the order of
  // directives counts too.
  EXPECT_EQ(content_security_policy(context, "/index.html"),
            "default-src 'self'; img-src 'self' asset: http://asset.localhost; "
            "style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; "
            "script-src 'self' 'sha256-GLOBAL=' 'sha256-INLINE='; "
            "frame-src 'none'; frame-ancestors 'none'; object-src 'none'; form-action 'none'; "
            "base-uri 'none'");
  // Another page gets only its own inline hashes; the test host names its own origin as
  // the bridge's.
  EXPECT_EQ(content_security_policy(context, "/other.html", "http://127.0.0.1:4000"),
            "default-src 'self'; img-src 'self' asset: http://asset.localhost; "
            "style-src 'self' 'unsafe-inline'; connect-src ipc: http://127.0.0.1:4000; "
            "script-src 'self' 'sha256-GLOBAL=' 'sha256-OTHER='; "
            "frame-src 'none'; frame-ancestors 'none'; object-src 'none'; form-action 'none'; "
            "base-uri 'none'");
}

TEST(AppContext, WindowAndIdentityFromTheConfiguration) {
  AppContext context = build_app_context(kTable);
  EXPECT_EQ(context.product_title, "弥罗数据转换");
  EXPECT_EQ(context.version, (SemanticVersion{0, 11, 9}));
  EXPECT_EQ(context.package_name, "mirok-converter-desktop");
  EXPECT_EQ(context.dev_server.url(), "http://127.0.0.1:1420/");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "弥罗数据转换");
  // The page is named without the leading slash that the asset keys carry.
  EXPECT_EQ(context.window.page, "index.html");
  // Comparing pairs checks width and height together, and a swap of the two fails as well.
  EXPECT_EQ(std::pair(context.window.width, context.window.height), std::pair(1360, 860));
  EXPECT_EQ(std::pair(context.window.min_width, context.window.min_height), std::pair(1080, 700));
  EXPECT_TRUE(context.window.centered);
}

TEST(Opener, OpensWebMailAndTelephoneAddressesOnly) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  for (const Case& c :
       {Case{"https://example.com/a", true}, Case{"http://example.com", true},
        Case{"HTTPS://EXAMPLE.COM", true}, Case{"mailto:a@example.com", true},
        Case{"tel:+8610123", true}, Case{"file:///etc/passwd", false},
        Case{"javascript:alert(1)", false}, Case{"mirok://app/index.html", false},
        Case{"https://", false}, Case{"ftp://example.com", false}, Case{"", false}}) {
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace mirok::desktop
