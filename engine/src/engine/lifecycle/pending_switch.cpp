/*
 * Completes a switch of identity that was prepared earlier: the old profile folder is renamed
 * aside as an archive, then the prepared new identity folder is renamed into its place. Progress
 * is kept on disk only. A marker file in the profile asks for the first move, travels inside the
 * archive, and there vouches for the second, so a start cut off between steps resumes from what it
 * finds. Both renames are made with the moved folder's own lock held. SwitchClock supplies the
 * time, the sleeping and a hook that is told of the points passed.
 */
#include "qen/engine/engine/lifecycle/pending_switch.hpp"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <fstream>
#include <system_error>
#include <thread>

#include "corvane/log.hpp"
#include "platform/file_lock.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRetryEvery = 250ms;
// At one try every 250 ms, a folder that stays locked is tried about 57 times before the lock
// error is returned.
constexpr auto kRetryFor = 14s;
// Paths are relative to the profile folder and are looked up under the same name in both
// identities.
constexpr std::array<std::string_view, 2> kCarriedOver = {"tor/connect.json", "notification_previews"};

bool is_file(const fs::path& p) {
  std::error_code ec;
  // With the error_code form a missing or unreadable path answers false instead of throwing.
  return fs::is_regular_file(p, ec);
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that can't be opened reads as empty text, so callers can't tell it from an empty one.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void sleep_for(const SwitchClock& clock, std::chrono::milliseconds d) {
  if (clock.sleep) {
    clock.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The folder's lock, retried while another process holds it. A folder that
// has no lock file yet gets one; it is the same file the store takes.
std::expected<platform::FileLock, std::string> lock_folder(const fs::path& folder, const SwitchClock& clock) {
  const auto start = clock.now();
  for (;;) {
    auto lock = platform::FileLock::acquire(folder / "lock");
    if (lock) return std::move(*lock);
    // Only a lock in use is worth waiting for; other errors end the wait at once. The limit is
    // checked after a try, so there is at least one.
    if (lock.error().kind() != platform::LockError::Kind::InUse || clock.now() - start >= kRetryFor) {
      return std::unexpected(lock.error().text());
    }
    sleep_for(clock, kRetryEvery);
  }
}

std::expected<void, std::string> rename_locked(const fs::path& from, const fs::path& to, const SwitchClock& clock) {
  // Held until this function returns, so the lock covers the rename and its retries.
  auto lock = lock_folder(from, clock);
  if (!lock) return std::unexpected(lock.error());
  detail::RenameSteps steps{rename_path, clock.now, [&](std::chrono::milliseconds d) { sleep_for(clock, d); }};
  auto moved = detail::rename_with_retry(from, to, steps);
  if (!moved) return std::unexpected(moved.error().message());
  return {};
}

std::string folder_name(const fs::path& p) { return get_profile_folder_name(p); }

std::optional<fs::path> find_marker_archive(const fs::path& profile, std::string_view prefix) {
  std::error_code ec;
  // Archives are siblings of the profile, so the folder that holds the profile is searched.
  fs::directory_iterator listing(with_file_name(profile, "").parent_path(), ec);
  if (ec) return std::nullopt;
  return find_switch_marker_folder(listing, prefix);
}

void reach(const SwitchClock& clock, SwitchPoint point) {
  if (clock.reached) clock.reached(point);
}

// True for a path that doesn't exist or a folder without entries. A failed check or a plain file
// answers false, and listable turns false only when an existing folder can't be read.
bool empty_or_missing(const fs::path& p, bool& listable) {
  listable = true;
  std::error_code ec;
  if (!fs::exists(p, ec)) return !ec;
  if (!fs::is_directory(p, ec)) return false;
  fs::directory_iterator it(p, ec);
  if (ec) {
    listable = false;
    return false;
  }
  return it == fs::directory_iterator();
}

SwitchOutcome failed(std::string text, bool fatal) { return {SwitchOutcome::Kind::Failed, std::move(text), fatal}; }

SwitchOutcome move_old_identity_away(const fs::path& profile, const fs::path& fresh, std::string_view prefix,
                                     const SwitchClock& clock, fs::path& archive) {
  std::error_code ec;
  // Checked before anything moves, since moving the old identity away without a new one would
  // leave an empty profile. Removing the marker keeps later starts from trying again.
  if (!is_identity_folder(fresh)) {
    fs::remove(profile / kSwitchMarker, ec);
    return failed("the new identity's folder is missing, so the switch was cancelled", false);
  }
  std::string planned = trim(read_text(profile / kSwitchMarker));
  std::optional<fs::path> chosen;
  // The marker's text is the planned archive name. It is used only with the right prefix, a valid
  // suffix and no entry of that name yet; otherwise a unique name is picked.
  if (planned.starts_with(prefix) && is_folder_suffix(std::string_view(planned).substr(prefix.size()))) {
    fs::path sibling = with_file_name(profile, planned);
    if (!fs::exists(sibling, ec) && !ec) chosen = sibling;
  }
  if (!chosen) {
    auto unique = unique_retired_path(profile);
    if (!unique) return failed(fmt::format("the old profile could not be moved yet ({}); it is tried again at the next start",
                                           unique.error().text()),
                               false);
    chosen = *unique;
  }
  if (auto moved = rename_locked(profile, *chosen, clock); !moved) {
    return failed(
        fmt::format("the old profile could not be moved yet ({}); it is tried again at the next start", moved.error()),
        false);
  }
  profile_switch_log().info("the retired profile was moved to {}", chosen->string());
  reach(clock, SwitchPoint::OldMoved);
  archive = *chosen;
  return {};
}

void carry_over_preferences(const fs::path& archive, const fs::path& fresh) {
  for (std::string_view relative : kCarriedOver) {
    std::error_code ec;
    fs::path source = archive / relative;
    fs::path target = fresh / relative;
    // A setting the new identity already has is kept, which also makes it harmless to run this
    // again after a cut-off start.
    if (!is_file(source) || fs::exists(target, ec) || ec) continue;
    fs::create_directories(target.parent_path(), ec);
    // A failed copy is only logged: losing a preference doesn't hold up the switch.
    if (!fs::copy_file(source, target, ec)) {
      profile_switch_log().warn("{} could not be carried over to the new identity: {}", relative, ec.message());
    }
  }
}

// An archive's marker is needed only while the profile is empty between the
// two moves. A start cut off after the new identity was put in place leaves
// it behind, and a later switch would take that archive for its own (the
// wrong name shown, its old settings carried over): once the profile holds
// an identity again, every archive marker beside it is a leftover.
void remove_leftover_markers(const fs::path& profile, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator listing(with_file_name(profile, "").parent_path(), ec);
  if (ec) return;
  while (auto archive = find_switch_marker_folder(listing, prefix)) {
    if (fs::remove(*archive / kSwitchMarker, ec))
      profile_switch_log().info("removed a leftover switch marker from {}", archive->string());
  }
}

}  // namespace

SwitchOutcome finish_pending_switch(const fs::path& profile, const SwitchClock& clock) {
  // An archive or a prepared folder opened as a profile has no switch of its own to finish.
  if (is_retired_entry_name(profile) || is_new_identity_entry_name(profile)) return {};
  const std::string prefix = folder_name(profile) + std::string(kRetiredMark);
  const fs::path fresh = sibling_with_suffix(profile, kNewIdentitySuffix);
  // This must run before the first move. Afterwards it would delete the marker that the second
  // move looks for.
  if (is_identity_folder(profile)) remove_leftover_markers(profile, prefix);

  if (is_file(profile / kSwitchMarker)) {
    fs::path archive;
    SwitchOutcome first = move_old_identity_away(profile, fresh, prefix, clock, archive);
    if (first.kind == SwitchOutcome::Kind::Failed) return first;
  }

  bool listable = true;
  // A start cut off after the first move enters here directly: the profile is empty or missing,
  // the new folder is ready, and the archive holds the marker.
  if (!empty_or_missing(profile, listable) || !listable || !is_identity_folder(fresh)) return {};
  auto archive = find_marker_archive(profile, prefix);
  if (!archive) return {};

  carry_over_preferences(*archive, fresh);
  reach(clock, SwitchPoint::CarriedOver);
  std::error_code ec;
  // This remove takes an empty folder only, so anything that has appeared in the profile since the
  // check is left alone.
  if (fs::exists(profile, ec)) fs::remove(profile, ec);
  reach(clock, SwitchPoint::EmptyRemoved);
  if (auto moved = rename_locked(fresh, profile, clock); !moved) {
    // The failure is flagged as fatal when no profile folder is left at the path, since the old
    // one has already been moved or removed.
    bool gone = !fs::exists(profile, ec);
    return failed(fmt::format("the new identity could not be put in place yet ({}); it is tried again at the next start",
                              moved.error()),
                  gone);
  }
  reach(clock, SwitchPoint::NewMoved);
  // Removed last, because until the new identity is in place this marker is the only sign of which
  // archive belongs to the switch.
  fs::remove(*archive / kSwitchMarker, ec);
  reach(clock, SwitchPoint::MarkerRemoved);
  profile_switch_log().info("this profile now holds the new identity; the old one is in {}", archive->string());
  return {SwitchOutcome::Kind::Switched, folder_name(*archive), false};
}

}  // namespace qen::engine
