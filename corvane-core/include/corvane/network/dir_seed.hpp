// The directory seed: a copy, in the Tor folder, of the directory documents
// of the last client that connected, so that a new bridge client starts from
// them instead of an empty cache.
//
// The tor program keeps its directory in plain files of its cache folder; the
// seed copies only the consensus ("cached-microdesc-consensus", whose age is
// the seed's age), the authority certificates ("cached-certs") and the
// microdescriptors ("cached-microdescs" and its journal "cached-microdescs.new").
// Router and bridge descriptors ("cached-descriptors*", "cached-extrainfo*")
// are never copied, so a seed carries none. The program replaces those files
// by renaming a finished copy over them, so a copy never sees half of one.
//
// Concurrency: every operation blocks on the disk; run it on the blocking pool
// (`spawn_blocking`). One process-wide lock serialises them, so a seed is
// never read while it is replaced.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace corvane::network {

inline constexpr std::chrono::seconds kSeedKeptAtLeast{21'600};  // a younger seed is not replaced
inline constexpr std::chrono::seconds kSeedUsedAtMost{259'200};  // an older one is deleted, not used

// Whether `cache_folder` now holds a copy of the seed.
bool seed_client_cache(const std::filesystem::path& tor_folder, const std::filesystem::path& cache_folder);
void drop_seed_and_client_copy(const std::filesystem::path& tor_folder, const std::filesystem::path& cache_folder);
void drop_directory_seed(const std::filesystem::path& tor_folder);
// Takes a new seed from the cache of the client that connected; failures are
// logged and leave the previous seed in place.
void copy_directory_seed(const std::filesystem::path& tor_folder, const std::filesystem::path& cache_folder);

// Now minus the last change of the seed's consensus (0 when in the future);
// nothing when there is no seed.
std::optional<std::chrono::milliseconds> seed_age(const std::filesystem::path& seed_folder);

}  // namespace corvane::network
