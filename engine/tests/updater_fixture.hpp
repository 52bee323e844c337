// The updater's tests: signed updates (from the shared fixture), plans for
// the download alone, manifests a test can spoil member by member, and a fake
// update service with fault hooks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <mutex>

#include "corvane/crypto.hpp"
#include "qen/engine/engine/updater/download.hpp"
#include "qen/engine/updater/plan.hpp"
#include "qen/engine/updater/message.hpp"
#include "qen/engine/updater/signatures.hpp"
#include "qen/test_support/signed_update.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::engine::updater::testing {

using test_support::file_bytes;
using test_support::SignedUpdate;
using test_support::TestSigners;
using test_support::VerifierFolder;
using test_support::write_file;
using test_support::write_text;

inline std::filesystem::path fake_verifier() { return QEN_FAKE_VERIFIER_PROGRAM; }

// A platform text that is not this build's.
inline constexpr std::string_view kOtherPlatform =
    kUpdatePlatform == "windows-x86_64" ? "linux-x86_64" : "windows-x86_64";

// Bytes that differ from piece to piece, so a piece put in the wrong place shows.
inline corvane::Bytes pattern(std::size_t n) {
  corvane::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// A plan over `bytes` in pieces of `piece` bytes (unsigned: for the download alone).
inline UpdatePlan plan_for(const corvane::Bytes& bytes, std::uint64_t piece, std::string name = "1.2.4") {
  UpdatePlan p;
  p.version_name = name;
  p.version_code = *parse_version_code(name);
  p.total_size = bytes.size();
  p.piece_size = piece;
  p.piece_count = (bytes.size() + piece - 1) / piece;
  for (std::uint64_t i = 0; i < p.piece_count; ++i) {
    p.piece_digests.push_back(corvane::sha256_digest(corvane::ByteView(bytes).subspan(i * piece, p.piece_length(i))));
  }
  p.installer_digest = corvane::sha256_digest(bytes);
  p.slh_signature.assign(kSlhSignatureBytes, 0);
  p.issued = 1'700'000'000;
  return p;
}

inline std::string json_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A version-check answer as members in order, each with its raw JSON value, so
// a test can drop, change or repeat any one of them.
struct ManifestJson {
  std::vector<std::pair<std::string, std::string>> members;

  static ManifestJson of(const SignedUpdate& u, std::uint64_t piece) {
    ManifestJson m;
    const auto plan = plan_for(u.installer, piece, u.version_name);
    std::string hashes;
    for (const auto& d : plan.piece_digests) hashes += (hashes.empty() ? "" : ",") + json_text(corvane::to_hex_lower(d));
    m.members = {{"version_code", std::to_string(u.version_code)},
                 {"version_name", json_text(u.version_name)},
                 {"size", std::to_string(u.installer.size())},
                 {"chunk_size", std::to_string(piece)},
                 {"chunk_count", std::to_string(plan.piece_count)},
                 {"chunk_hashes", "[" + hashes + "]"},
                 {"sha256_hex", json_text(corvane::to_hex_lower(u.digest))},
                 {"signature_hex", json_text(corvane::to_hex_lower(u.ed_signature))},
                 {"signature_pq_hex", json_text(corvane::to_hex_lower(u.slh_signature))},
                 {"platform", json_text(kUpdatePlatform)},
                 {"issued", std::to_string(u.issued)}};
    return m;
  }
  ManifestJson& set(const std::string& key, std::string raw) {
    for (auto& [k, v] : members) {
      if (k == key) {
        v = std::move(raw);
        return *this;
      }
    }
    members.emplace_back(key, std::move(raw));
    return *this;
  }
  ManifestJson& erase(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  ManifestJson& repeat(const std::string& key, std::string raw) {
    members.emplace_back(key, std::move(raw));
    return *this;
  }
  std::string text() const {
    std::string out = "{";
    for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + json_text(k) + ":" + v;
    return out + "}";
  }
  corvane::Bytes bytes() const {
    const auto t = text();
    return corvane::Bytes(t.begin(), t.end());
  }
};

// The update service as the updater sees it: the version check answered with a
// manifest, every piece fetch with its piece, unless a fault says otherwise.
class FakeUpdateServer final : public UpdateServer {
 public:
  struct Request {
    std::string type;
    std::uint64_t chunk_index = 0;
    std::string body;
  };
  // Given the request and the answer it would get, the answer it gets instead
  // (nothing: no answer).
  using Fault = std::function<std::optional<corvane::Bytes>(const Request&, corvane::Bytes normal)>;

  FakeUpdateServer(std::optional<corvane::Bytes> manifest, corvane::Bytes installer, std::uint64_t piece)
      : manifest_(std::move(manifest)), installer_(std::move(installer)), piece_(piece) {}

  void set_fault(Fault f) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(f);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::uint64_t> fetched_pieces() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : requests()) {
      if (r.type == "CHUNK_FETCH") out.push_back(r.chunk_index);
    }
    return out;
  }

  asio::awaitable<std::optional<corvane::Bytes>> send_update_request(corvane::Bytes body) override {
    co_return answer(std::move(body));
  }

 private:
  std::optional<corvane::Bytes> answer(corvane::Bytes body) {
    Request r;
    r.body.assign(body.begin(), body.end());
    const auto j = nlohmann::json::parse(r.body);
    r.type = j.at("type").get<std::string>();
    std::optional<corvane::Bytes> normal;
    if (r.type == "VERSION_CHECK") {
      normal = manifest_;
    } else {
      r.chunk_index = j.at("chunk_index").get<std::uint64_t>();
      const std::uint64_t start = r.chunk_index * piece_;
      if (start < installer_.size()) {
        const auto end = std::min<std::uint64_t>(installer_.size(), start + piece_);
        normal = corvane::Bytes(installer_.begin() + static_cast<std::ptrdiff_t>(start),
                                installer_.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    if (fault_ && normal) return fault_(r, std::move(*normal));
    return normal;
  }

  std::optional<corvane::Bytes> manifest_;
  corvane::Bytes installer_;
  std::uint64_t piece_;
  mutable std::mutex mutex_;
  Fault fault_;
  std::vector<Request> requests_;
};

}  // namespace qen::engine::updater::testing
