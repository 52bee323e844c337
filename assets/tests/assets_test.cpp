/*
 * Checks the asset functions against two kinds of table. Small hand-made ones reuse the compressed
 * stream of the real page under chosen keys, which fixes the fallback order and the error kinds.
 * The table built into the program is compared with the frontend directory it should mirror, then
 * served key by key. The remaining tests compare policy text, its placement in the page and path
 * decoding with literal results.
 */
#include "qen/assets/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qen::assets {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings untouched, which the byte comparison needs. A file that cannot be
// opened reads as empty.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// /assets/<name>-<eight characters>.<js|css|woff2>, the form the build gives
// every file but the page.
bool is_hashed_asset_path(std::string_view key) {
  // In "/assets/index-abcd1234.js" the dot is at 22, so the stem is the 14 characters from 8 on;
  // its hyphen is at 14 - 9 = 5, with "index" before it and the eight characters after it.
  constexpr std::string_view prefix = "/assets/";
  const auto dot = key.rfind('.');
  if (!key.starts_with(prefix) || dot == std::string_view::npos || dot < prefix.size()) return false;
  const std::string_view ext = key.substr(dot + 1);
  if (ext != "js" && ext != "css" && ext != "woff2") return false;
  const std::string_view stem = key.substr(prefix.size(), dot - prefix.size());
  // Ten is one name character, the hyphen and eight more. Testing the size first keeps the index
  // from wrapping on a shorter stem.
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string_view hash = stem.substr(stem.size() - 8);
  const std::string_view name = stem.substr(0, stem.size() - 9);
  // The name part may hold hyphens of its own, as in "bricolage-grotesque", but no digits or
  // capitals.
  return std::all_of(hash.begin(), hash.end(), [&](char c) { return lower(c) || digit(c); }) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return lower(c) || c == '_' || c == '-'; });
}

// A missing key marks the test as failed and yields an empty span, since the fatal gtest
// assertions cannot be used in a function that returns a value. The span points into the built
// table, so test entries can hold it without a copy.
std::span<const std::uint8_t> builtin_stream(std::string_view key) {
  for (const auto& e : builtin_entries()) {
    if (e.key == key) return e.packed;
  }
  ADD_FAILURE() << "no " << key << " in the built table";
  return {};
}

TEST(AssetPolicy, IsTheDirectivesInOrderWithTheMediaHost) {
  EXPECT_EQ(content_security_policy("media.example.net"),
            "default-src 'self'; script-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; media-src 'self' blob: mediastream:; "
            "connect-src 'self' ipc: http://ipc.localhost wss://media.example.net; frame-src 'none'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  // The match runs on to "; frame-src" to show that the live-reload sockets come after the media
  // host and still inside connect-src.
  EXPECT_NE(content_security_policy("m.example", true)
                .find("connect-src 'self' ipc: http://ipc.localhost wss://m.example ws://127.0.0.1:* ws://localhost:*; frame-src"),
            std::string::npos);
  EXPECT_EQ(content_security_policy("").find("wss://"), std::string::npos);
}

TEST(AssetServing, FallsBackThroughHtmlAndIndexToThePage) {
  const auto page = builtin_stream("/index.html");
  // The three keys share one stream, so the bodies are equal and only the returned key tells which
  // name answered.
  const AssetEntry entries[] = {{"/index.html", page}, {"/help.html", page}, {"/docs/index.html", page}};
  const AssetTable table(entries);
  const struct {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},          {"/index.html/", "/index.html"},
      {"/settings", "/index.html"}, {"/help", "/help.html"},       {"/%68elp", "/help.html"},
      {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"}, {"/assets/gone-12345678.js", "/index.html"},
  };
  // "/help" is found at the second name and "/docs" at the third, while "/settings" and the absent
  // script run through to the page. "/%68elp" shows that decoding happens before the search.
  for (const auto& c : cases) {
    auto served = table.serve(c.path, "media.example.net");
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->mime, "text/html") << c.path;
    ASSERT_TRUE(served->content_security_policy) << c.path;
    EXPECT_NE(served->content_security_policy->find("wss://media.example.net"), std::string::npos);
  }
}

TEST(AssetServing, RefusesWhatIsNotThereOrIsDamaged) {
  const auto page = builtin_stream("/index.html");
  const std::uint8_t garbage[] = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12, 0x34};
  // None of the four names tried for "/settings" is /other.html, and there is no page to end on,
  // so this is the not_found case.
  const AssetEntry no_page[] = {{"/other.html", page}};
  auto missing = AssetTable(no_page).serve("/settings", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AssetErrorKind::not_found);

  // Two kinds of damage: bytes that do not decode, and a real stream cut at half its length, where
  // the decoder runs out of input before the end.
  const AssetEntry damaged[] = {{"/index.html", std::span(garbage)}, {"/cut.html", page.first(page.size() / 2)}};
  const AssetTable table(damaged);
  for (std::string_view path : {"/", "/cut.html"}) {
    auto served = table.serve(path, "");
    ASSERT_FALSE(served) << path;
    EXPECT_EQ(served.error().kind, AssetErrorKind::corrupt) << path;
  }
}

// Each file on disk must be in the table with equal bytes, and the counts must agree; as long as
// keys are distinct, this also rules out table entries with no file behind them.
TEST(AssetTable, HoldsEveryBuiltFileByteForByteUnderHashedNames) {
  const AssetTable table;
  const fs::path root = QEN_FRONTEND_DIR;
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    ++files;
    // generic_string uses forward slashes on each platform, as the table keys do.
    const std::string key = "/" + fs::relative(item.path(), root).generic_string();
    auto bytes = table.lookup(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(item.path())) << key;
  }
  EXPECT_EQ(files, table.keys().size());

  std::vector<std::string> modules;
  for (auto key : table.keys()) {
    if (key == "/index.html") continue;
    EXPECT_TRUE(is_hashed_asset_path(key)) << key;
    // Cuts out the name without its hash: in "/assets/settings-abcd1234.css" the last hyphen is at
    // 16, so 16 - 8 = 8 characters give "settings", and ".css" is added. Searching from the end
    // keeps hyphens inside the name.
    modules.push_back(std::string(key.substr(8, key.rfind('-') - 8)) + std::string(key.substr(key.rfind('.'))));
  }
  // These names must be present; further modules in the build do not fail the test.
  for (std::string_view want : {"index.js", "index.css", "setup.css", "settings.js", "settings.css", "onboarding.js",
                                "inter.woff2", "bricolage-grotesque.woff2"}) {
    EXPECT_NE(std::find(modules.begin(), modules.end(), want), modules.end()) << want;
  }
}

TEST(AssetTable, ServesStyleSheetsFontsAndModulesWithoutThePolicy) {
  const AssetTable table;
  for (auto key : table.keys()) {
    if (key == "/index.html") continue;
    // The keys exist as they stand, so the first name tried answers and no fallback can hide a
    // wrong type.
    auto served = table.serve(key, "m.example");
    ASSERT_TRUE(served) << key;
    EXPECT_FALSE(served->content_security_policy) << key;
    // Fonts are what remains after the other two, as the naming test admits only js, css and
    // woff2.
    const std::string_view want = key.ends_with(".css") ? "text/css" : key.ends_with(".js") ? "text/javascript" : "font/woff2";
    EXPECT_EQ(served->mime, want) << key;
  }
  auto page = table.lookup("/index.html");
  ASSERT_TRUE(page);
  const std::string html(page->begin(), page->end());
  // The page names no inline script, so the policy needs no script hashes.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("<title>Qen Desktop</title>"), std::string::npos);
}

TEST(AssetPolicy, GoesFirstIntoTheHeadOfThePageWhenWrittenAsAnElement) {
  const AssetTable table;
  auto page = table.lookup("/index.html");
  ASSERT_TRUE(page);
  // The double quotes are there to force the escaping, which the built policy never needs with its
  // single quotes.
  const auto out = with_policy_element(*page, "default-src 'self'; x-test \"q\"");
  const std::string html(out.begin(), out.end());
  const auto meta = html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; x-test &quot;q&quot;\">");
  ASSERT_NE(meta, std::string::npos);
  // The element has to precede the first script, or that script would load before the policy
  // applies.
  EXPECT_LT(meta, html.find("<script"));
  const std::string bare = "<html><body></body></html>";
  const std::vector<std::uint8_t> no_head(bare.begin(), bare.end());
  EXPECT_EQ(with_policy_element(no_head, "default-src 'none'"), no_head);
}

TEST(AssetPaths, DecodeEscapesAndKeepMalformedOnes) {
  const struct {
    // In order: a trailing slash dropped and a space decoded, digits that are not hex, an escape
    // cut off by the end, a slash that exists only after decoding and so stays, and two slashes of
    // which one goes.
    std::string_view in, out;
  } cases[] = {{"/a%20b/", "/a b"}, {"/%zz", "/%zz"}, {"/x%4", "/x%4"}, {"/%2F", "//"}, {"//", "/"}};
  for (const auto& c : cases) EXPECT_EQ(normalise_request_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qen::assets
