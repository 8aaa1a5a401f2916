/*
 * Checks a table of compressed assets against the folder it is expected to mirror, then follows
 * those assets through lookup, media type, response and final header list. The table tests take a
 * fresh table from placeholder_assets(), so no test depends on another having run. The page policy
 * is derived from the table first and handed to the serving call as plain text, which lets a test
 * compare the header with the exact string it passed in.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/mime_types.h"
#include "desktop/packed_assets.h"
#include "desktop/page_policy.h"
#include "qm_placeholder_assets.h"
#include "support/test_support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

TEST(PackedAssets, HoldsEveryFileOfTheFolderWithItsBytesAndType) {
  const fs::path root = QM_PLACEHOLDER_DIR;
  PackedAssetTable table = placeholder_assets();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table paths start with a slash and use forward slashes; generic_string() gives that form on
    // every platform, so assets/placeholder.js under the root is looked up as
    // "/assets/placeholder.js".
    std::string path = "/" + fs::relative(entry.path(), root).generic_string();
    const PackedAsset* asset = find_packed_asset(table, path);
    ASSERT_NE(asset, nullptr) << path;
    std::optional<std::string> bytes = decompress_packed_asset(*asset);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, testing::read_file(entry.path())) << path;
    EXPECT_EQ(asset->mime_type, mime_type_for_path(path));
  }
  // The loop proves that each file on disk is in the table; equal counts then rule out extra
  // entries that no file backs.
  EXPECT_EQ(table.size(), files);
  // A literal type is needed here because the loop only compares the table with
  // mime_type_for_path, and the two could agree on a wrong answer.
  EXPECT_EQ(find_packed_asset(table, "/assets/placeholder.js")->mime_type, "text/javascript");
}

TEST(PackedAssets, MediaTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension counts regardless of case (.MJS), and only in the last path segment:
  // "/dir.js/file" has its dot in a folder name, so it falls back to the generic type, as does an
  // empty extension.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Ab12.js", "text/javascript"},
      {"/a/b.MJS", "text/javascript"},
      {"/assets/index-x.css", "text/css"},
      {"/f/inter-latin.woff2", "font/woff2"},
      {"/logo-600-x.webp", "image/webp"},
      {"/i.svg", "image/svg+xml"},
      {"/noext", "application/octet-stream"},
      {"/dot.", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

TEST(PackedAssets, ServesTheDocumentWithThePolicyAndRefusesUnknownPaths) {
  PackedAssetTable table = placeholder_assets();
  const std::string policy = policy_with_script_digests(kPagePolicy, table);

  // The root path is answered with the same document as its full name, policy header included.
  for (const char* path : {"/index.html", "/"}) {
    SchemeResponse doc = serve_packed_asset(table, path, policy);
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.content_type, "text/html; charset=utf-8");
    ASSERT_EQ(doc.headers.size(), 2u);
    EXPECT_EQ(doc.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", policy}));
    EXPECT_EQ(doc.headers[1].first, "X-Content-Type-Options");
    EXPECT_NE(doc.body.find("<html"), std::string::npos);
  }
  SchemeResponse script = serve_packed_asset(table, "/assets/placeholder.js", policy);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(script.headers.size(), 1u);  // no policy on anything but the document

  // Lookup is by exact path: a trailing slash, different case, a missing leading slash or an
  // unresolved ".." each end in a 404 with no body or headers.
  for (const char* path : {"/nope", "/index.html/", "/ASSETS/placeholder.js", "index.html", "/assets/../index.html"}) {
    SchemeResponse missing = serve_packed_asset(table, path, policy);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_TRUE(missing.body.empty());
    EXPECT_TRUE(missing.headers.empty());
  }
}

// What the web view receives: the type once and first, then the rest in order, whether or not
// a handler also listed it among its headers (in any case of letters).
TEST(PackedAssets, TheContentTypeIsSentOnceAndFirst) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  SchemeResponse image;
  image.status = 200;
  image.content_type = "image/png";
  image.headers = {{"Content-Type", "image/png"},
                   {"Cache-Control", "max-age=31536000, immutable"},
                   {"content-TYPE", "text/html"},
                   {"X-Content-Type-Options", "nosniff"}};
  // The content_type field wins: both listed copies are dropped, including the one that says
  // text/html.
  EXPECT_EQ(scheme_response_headers(image), (Headers{{"Content-Type", "image/png"},
                                                     {"Cache-Control", "max-age=31536000, immutable"},
                                                     {"X-Content-Type-Options", "nosniff"}}));
  SchemeResponse doc = serve_packed_asset(placeholder_assets(), "/index.html", "default-src 'self'");
  EXPECT_EQ(scheme_response_headers(doc), (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                                   {"Content-Security-Policy", "default-src 'self'"},
                                                   {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_TRUE(scheme_response_headers(SchemeResponse::not_found()).empty());
}

TEST(PackedAssets, PolicyListsEachPackedScriptDigestUnderScriptSources) {
  PackedAssetTable table = placeholder_assets();
  const PackedAsset* script = find_packed_asset(table, "/assets/placeholder.js");
  ASSERT_NE(script, nullptr);
  // A SHA-256 digest is 32 bytes, which base64 with padding turns into 44 characters.
  EXPECT_EQ(script->sha256_base64.size(), 44u);
  std::string policy = policy_with_script_digests(kPagePolicy, table);
  std::string expected_start =
      "default-src 'self'; script-src 'self' 'sha256-" + std::string(script->sha256_base64) + "'; style-src 'self';";
  // rfind with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(policy.rfind(expected_start, 0), 0u) << policy;
  EXPECT_EQ(policy.size(), kPagePolicy.size() + 9 + 44 + 1);  // one digest: " 'sha256-" ... "'"
  // A policy without a script-src directive comes back unchanged, with no directive added to hold
  // the digest.
  EXPECT_EQ(policy_with_script_digests("img-src 'self'", table), "img-src 'self'");
  // The bridge is the web view's message handler: the page may fetch nothing, and the other
  // platform's bridge addresses mean nothing here.
  EXPECT_EQ(policy.find("ipc"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'none';"), std::string::npos) << policy;
}

}  // namespace
}  // namespace qm::desktop
