/*
 * Answers a request by turning its URL path into a table key, trying fallback names until the
 * table holds one, and decompressing that entry. serve runs the whole path:
 * normalise_request_path, find, decompress, mime_type, and content_security_policy for a key
 * ending in .html. lookup takes an exact key and shares only find and decompress with it. Failures
 * travel back as AssetError values. with_policy_element stands apart: its caller passes in the
 * page and the policy text.
 */
#include "qen/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "corvane/log.hpp"

namespace qen::assets {
namespace {

corvane::log::Logger& logger() { return corvane::log::get("qen_teams_assets"); }

// Directive name and sources, in the order the page is given them.
// A form posts nowhere: its target would take the main frame, and with it the
// command channel, away from the program's page.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPolicy = {{
    {"default-src", "'self'"},
    {"script-src", "'self'"},
    {"worker-src", "'self' blob:"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' data: blob:"},
    {"media-src", "'self' blob: mediastream:"},
    {"connect-src", "'self' ipc: http://ipc.localhost"},
    {"frame-src", "'none'"},
    {"object-src", "'none'"},
    {"base-uri", "'none'"},
    {"form-action", "'none'"},
}};

// The size test comes first because the subtraction would wrap for a short name: "a.js" against
// ".html" is 4 < 5, so false.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// -1 marks a character that is no hex digit, so callers test for >= 0; 'b' gives 98 - 97 + 10 =
// 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::vector<std::uint8_t>, AssetError> decompress(const AssetEntry& entry) {
  std::vector<std::uint8_t> out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(AssetError{AssetErrorKind::corrupt, std::string(entry.key)});
  const std::uint8_t* next_in = entry.packed.data();
  std::size_t avail_in = entry.packed.size();
  // Starting from this value lets the loop make its first pass.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  // The decoder has the whole input from the start, so a request for more input means the stream
  // was cut short; it ends the loop and fails the test below. A file of 150,000 bytes takes three
  // passes: 65,536, 65,536 and 18,928.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder moves next_out past what it wrote, so this range is the output of this pass
    // alone, even when the chunk is partly filled.
    out.insert(out.end(), chunk.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early, or carries bytes after its end, is not a file we wrote.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
    return std::unexpected(AssetError{AssetErrorKind::corrupt, std::string(entry.key)});
  }
  return out;
}

}  // namespace

std::string AssetError::text() const {
  switch (kind) {
    case AssetErrorKind::not_found: return "asset not found: " + path;
    case AssetErrorKind::corrupt: return "asset stream is damaged: " + path;
  }
  return "asset error: " + path;
}

// Joins the directives with "; " and leaves none at the end.
std::string content_security_policy(std::string_view media_host, bool development) {
  std::string out;
  for (const auto& [name, sources] : kPolicy) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
    // The extra sources have to be added while this directive is the last one in the text; after
    // the next "; " they would belong to frame-src.
    if (name == "connect-src") {
      if (!media_host.empty()) {
        out += " wss://";
        out += media_host;
      }
      if (development) out += " ws://127.0.0.1:* ws://localhost:*";
    }
  }
  return out;
}

// A policy in a meta element governs only what follows it, hence the place directly after the
// opening head tag. The search is for that tag in lower case and without attributes.
std::vector<std::uint8_t> with_policy_element(std::span<const std::uint8_t> page, std::string_view policy) {
  const std::string_view text(reinterpret_cast<const char*>(page.data()), page.size());
  const auto head = text.find("<head>");
  if (head == std::string_view::npos) return {page.begin(), page.end()};
  // The policy holds single quotes only, so a double-quoted attribute carries it as written.
  std::string element = "\n  <meta http-equiv=\"Content-Security-Policy\" content=\"";
  // A bare double quote would end the attribute early, and a bare ampersand could be read as the
  // start of a character reference.
  for (char c : policy) {
    if (c == '"') element += "&quot;";
    else if (c == '&') element += "&amp;";
    else element += c;
  }
  element += "\">";
  const std::size_t at = head + std::string_view("<head>").size();
  std::vector<std::uint8_t> out(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), element.begin(), element.end());
  out.insert(out.end(), page.begin() + static_cast<std::ptrdiff_t>(at), page.end());
  return out;
}

// The slash is dropped before decoding, so an escaped one at the end survives: "/%2F" becomes
// "//". Decoding is a single pass: "%2541" becomes "%41", since a decoded character is not looked
// at again.
std::string normalise_request_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path: in "/x%4" the escape is at 2 and 4 < 4 fails, so the
    // percent sign is copied as it is.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%68" gives 6 * 16 + 8 = 104, the letter h.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

std::string mime_type(std::string_view key, std::span<const std::uint8_t> body) {
  auto starts = [&](std::string_view magic) {
    // The cast matters where char is signed: 0x89 would then be -119 and never equal the byte 137.
    // A body shorter than the signature does not match.
    return body.size() >= magic.size() && std::equal(magic.begin(), magic.end(), body.begin(),
                                                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (starts("wOF2")) return "font/woff2";
  if (starts("\x89PNG")) return "image/png";
  if (starts("<!DOCTYPE html") || starts("<!doctype html")) return "text/html";
  // Still needed for a page that opens with something else, such as a blank line or a comment.
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".woff2")) return "font/woff2";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

// A linear search by exact match; of two equal keys the first wins. The pointer refers to the
// caller's array, which the table does not own.
const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  for (const auto& entry : entries_) out.push_back(entry.key);
  return out;
}

// The key is used as given, with its leading "/" and without decoding or fallbacks.
std::expected<std::vector<std::uint8_t>, AssetError> AssetTable::lookup(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::unexpected(AssetError{AssetErrorKind::not_found, std::string(key)});
  return decompress(*entry);
}

// For "/docs/" the keys tried are /docs, /docs.html, /docs/index.html and /index.html. An unknown
// path is therefore answered with the page, and not_found arises only when the page itself is
// absent. A damaged entry ends the request with corrupt; no later name is tried.
std::expected<ServedAsset, AssetError> AssetTable::serve(std::string_view path, std::string_view media_host) const {
  std::string name = normalise_request_path(path);
  // One leading slash goes because the loop puts one in front of each name.
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";
  const std::string tries[] = {name, name + ".html", name + "/index.html", "index.html"};
  const AssetEntry* entry = nullptr;
  std::string key;
  for (std::size_t i = 0; i < std::size(tries); ++i) {
    key = "/" + tries[i];
    entry = find(key);
    if (entry != nullptr) break;
    if (i + 1 < std::size(tries)) logger().debug("asset {} not found, trying {}", tries[i], tries[i + 1]);
  }
  if (entry == nullptr) {
    logger().error("asset {} not found", name);
    return std::unexpected(AssetError{AssetErrorKind::not_found, name});
  }
  auto body = decompress(*entry);
  if (!body) {
    logger().error("{}", body.error().text());
    return std::unexpected(body.error());
  }
  ServedAsset served{key, std::move(*body), {}, {}};
  // Type and policy follow the key that answered: "/settings" answered by /index.html is a page
  // and carries the policy. The bytes have been moved by now, so they are read from served.
  served.mime = mime_type(key, served.body);
  if (ends_with(key, ".html")) served.content_security_policy = content_security_policy(media_host);
  return served;
}

}  // namespace qen::assets
