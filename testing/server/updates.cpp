/*
 * Answers update requests on one port of a ServerDouble by wrapping the `answer` and `unanswered`
 * hooks of its options. A version check returns a manifest built from the update published for the
 * platform, and a piece request returns a slice of that installer. Faults are applied as each
 * reply is built, and mutex_ covers the published updates and the list of fetched pieces. Call
 * serve_in() before the options go to ServerDouble::start, which takes them over; publish() may be
 * called later.
 */
#include "server/updates.hpp"

#include "server/server_double.hpp"

#include "corvane/crypto.hpp"

#include <nlohmann/json.hpp>

namespace qen::testing {

namespace {

using corvane::Bytes;
using corvane::ByteView;

// Used only by the oversize fault, where the manifest claims one byte more: 67,108,865.
constexpr std::uint64_t kLargestInstaller = 64ull * 1024 * 1024;

Bytes copied_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Needs the object to be owned by a shared_ptr already; the hooks then keep it alive as long as
// the options. Requests for other ports go to the hooks that were set before. The server consults
// `answer` only when `answer_later` is empty, so these options must not set the latter.
void UpdateDouble::serve_in(ServerDoubleOptions& options) {
  auto before = std::move(options.answer);
  options.answer = [self = shared_from_this(), before](std::uint16_t port, ByteView request) {
    if (port == kDoubleUpdatePort) return self->answer(request);
    return before ? before(port, request) : Bytes{'{', '}'};
  };
  auto dropped_before = std::move(options.unanswered);
  options.unanswered = [self = shared_from_this(), dropped_before](std::uint16_t port, ByteView request) {
    if (port == kDoubleUpdatePort && (self->faults_.no_answer || self->dropped(request))) return true;
    return dropped_before && dropped_before(port, request);
  };
}

void UpdateDouble::publish(PublishedUpdate update) {
  std::lock_guard lock(mutex_);
  // The key is a copy because manifest() still writes the record's own platform. A second publish
  // for the same platform replaces the first.
  auto platform = update.platform;
  published_.insert_or_assign(std::move(platform), std::move(update));
}

// Expects mutex_ to be held, and the pointer may be used only while it is, as publish() can
// overwrite the record.
const PublishedUpdate* UpdateDouble::published_for(const std::string& platform) const {
  const auto it = published_.find(platform);
  return it == published_.end() ? nullptr : &it->second;
}

bool UpdateDouble::dropped(ByteView request) {
  const std::int64_t piece = faults_.dropped_piece;
  if (piece < 0) return false;
  const auto asked = nlohmann::json::parse(request.begin(), request.end(), nullptr, false);
  if (!asked.is_object() || asked.value("type", "") != "CHUNK_FETCH") return false;
  const auto index = asked.find("chunk_index");
  if (index == asked.end() || !index->is_number_unsigned() ||
      index->get<std::uint64_t>() != static_cast<std::uint64_t>(piece)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // The server asks this hook first and closes the stream on true, so answer() never sees the
  // request. Recording it here keeps fetched() complete.
  fetched_.push_back(static_cast<std::uint64_t>(piece));
  return true;
}

std::vector<std::uint64_t> UpdateDouble::fetched() const {
  std::lock_guard lock(mutex_);
  return fetched_;
}

// With 10 bytes and a piece size of 4, the pieces hold 4, 4 and 2 bytes, and index 3 starts at 12,
// past the end, so it is empty.
Bytes UpdateDouble::piece(const PublishedUpdate& u, std::uint64_t index) const {
  const std::uint64_t start = index * u.piece_size;
  if (start >= u.installer.size()) return {};
  const std::uint64_t end = std::min<std::uint64_t>(u.installer.size(), start + u.piece_size);
  Bytes out(u.installer.begin() + static_cast<std::ptrdiff_t>(start),
            u.installer.begin() + static_cast<std::ptrdiff_t>(end));
  // manifest() hashes pieces through this method, so the longer piece still matches its own hash.
  // Only the total size and the whole-file hash, both taken from the installer, show the extra
  // byte.
  if (faults_.long_last_piece && end == u.installer.size()) out.push_back('+');
  return out;
}

std::string UpdateDouble::manifest(const PublishedUpdate& u) const {
  // Rounds up, so 10 bytes in pieces of 4 give (10 + 4 - 1) / 4 = 3. piece_size must not be zero.
  const std::uint64_t count = (u.installer.size() + u.piece_size - 1) / u.piece_size;
  nlohmann::ordered_json hashes = nlohmann::ordered_json::array();
  for (std::uint64_t i = 0; i < count; ++i) hashes.push_back(corvane::to_hex_lower(corvane::sha256_digest(piece(u, i))));
  nlohmann::ordered_json m;
  m["version_code"] = u.version_code;
  m["version_name"] = u.version_name;
  m["size"] = faults_.oversize ? kLargestInstaller + 1 : u.installer.size();
  m["chunk_size"] = u.piece_size;
  m["chunk_count"] = count;
  m["chunk_hashes"] = hashes;
  m["sha256_hex"] = corvane::to_hex_lower(corvane::sha256_digest(u.installer));
  m["signature_hex"] = u.signature_hex;
  m["signature_pq_hex"] = u.signature_pq_hex;
  m["platform"] = u.platform;
  m["issued"] = u.issued;
  // The compact text opens with a brace, so inserting at position 1 puts the false size of 1 ahead
  // of the real one.
  std::string text = m.dump();
  // The JSON library keeps one value per key, so the repeat is spliced in.
  if (faults_.repeated_member) text.insert(1, "\"size\":1,");
  return text;
}

Bytes UpdateDouble::answer(ByteView request) {
  const auto asked = nlohmann::json::parse(request.begin(), request.end(), nullptr, false);
  if (!asked.is_object() || !asked.contains("type") || !asked["type"].is_string()) {
    return copied_bytes(R"({"error":"bad request"})");
  }
  const std::string type = asked["type"].get<std::string>();
  const std::string platform = asked.contains("platform") && asked["platform"].is_string() ? asked["platform"].get<std::string>() : "";
  // Held for the rest of the call, because published_for(), manifest() and piece() read the update
  // without locking.
  std::lock_guard lock(mutex_);
  const PublishedUpdate* u = published_for(platform);
  if (type == "VERSION_CHECK") {
    if (u == nullptr || faults_.none_published) return copied_bytes(R"({"error":"no update available"})");
    return copied_bytes(manifest(*u));
  }
  // Pieces are served only for the version published now, so a client that still asks for a
  // replaced version gets the error reply. none_published hides the manifest alone; pieces stay
  // available.
  const bool asks_published = u != nullptr && asked.contains("version_code") &&
                              asked["version_code"].is_number_unsigned() &&
                              asked["version_code"].get<std::uint64_t>() == u->version_code;
  if (type == "CHUNK_FETCH" && asks_published && asked.contains("chunk_index") && asked["chunk_index"].is_number_unsigned()) {
    const auto index = asked["chunk_index"].get<std::uint64_t>();
    fetched_.push_back(index);
    Bytes out = piece(*u, index);
    // Flipped after piece() returns, so the manifest still lists the hash of the good bytes and
    // this piece fails against it.
    if (!out.empty() && faults_.bad_piece.load() == static_cast<std::int64_t>(index)) out[0] ^= 0x01;
    return out;
  }
  return copied_bytes(R"({"error":"unknown request"})");
}

}  // namespace qen::testing
