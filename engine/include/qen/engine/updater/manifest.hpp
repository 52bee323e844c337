// The server's answer to a version check, and the one pure function that turns
// it into a verdict: nothing published, up to date, a plan to download, or a
// refusal. The checks run in a fixed order and the first failing one decides,
// so every fault has exactly one code. Also the request bodies of the update
// service.
//
// `verify_update_manifest` runs the signature checks, which start the verifier
// program and block for up to its time limit: call it on the blocking pool.
// The rest is pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/updater/error.hpp"
#include "qen/engine/updater/plan.hpp"
#include "qen/engine/updater/signatures.hpp"

namespace qen::engine::updater {

// What the check knows of the running program.
struct UpdateContext {
  std::string running_name;
  std::uint32_t running_code = 0;
  std::string platform;
  std::uint64_t build_issued = 0;  // seconds since the Unix epoch
};

// Every member may be absent or null; a member given twice makes the answer
// unreadable.
struct UpdateManifest {
  std::optional<std::string> error;
  std::optional<std::uint32_t> version_code;
  std::optional<std::string> version_name;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> apk_size;
  std::optional<std::uint64_t> chunk_size;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::vector<std::string>> chunk_hashes;
  std::optional<std::string> sha256_hex;
  std::optional<std::string> signature_hex;
  std::optional<std::string> signature_pq_hex;
  std::optional<std::string> platform;
  std::optional<std::uint64_t> issued;
};

struct NonePublished {
  bool operator==(const NonePublished&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
using ManifestVerdict = std::variant<NonePublished, UpToDate, UpdatePlan>;

[[nodiscard]] std::expected<ManifestVerdict, UpdateError> verify_update_manifest(
    corvane::ByteView answer, const std::optional<UpdateKeys>& keys, const UpdateContext& context,
    const VerifierTiming& timing = {});

// The reader alone, for the fuzz target: the manifest, or nothing.
[[nodiscard]] std::optional<UpdateManifest> parse_update_manifest(corvane::ByteView answer);

// {"platform":...,"type":"VERSION_CHECK"}
[[nodiscard]] corvane::Bytes version_check_request(std::string_view platform);
// {"chunk_index":i,"platform":...,"type":"CHUNK_FETCH","version_code":c}
[[nodiscard]] corvane::Bytes chunk_fetch_request(std::uint64_t index, std::string_view platform,
                                                 std::uint32_t version_code);

}  // namespace qen::engine::updater
