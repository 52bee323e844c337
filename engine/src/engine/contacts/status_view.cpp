/*
 * Gathers one picture of the engine for display and turns it into JSON. Stored facts are copied
 * under the store lock in an inner block, and the connection, long-poll and link facts are read
 * after it is released, so the two halves can be a moment apart.
 */
#include "qen/engine/engine/contacts/status_view.hpp"

#include "corvane/clock.hpp"
#include "corvane/network/link_stream.hpp"
#include "corvane/numbers.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/teams/team_view.hpp"

namespace qen::engine {

// A block still running wins over everything else. A window older than a day no longer counts,
// while one exactly a day old still does. If the clock stands before the window start, the age
// saturates to 0 and the window holds.
std::uint32_t uploads_left(const UploadQuota& quota, std::uint64_t now_ms) {
  if (quota.blocked_until_ms > now_ms) return 0;
  if (corvane::saturating_sub(now_ms, quota.window_start_ms) > corvane::kDayMs) return kDailyUploads;
  // The test keeps the unsigned subtraction from wrapping when more uploads were counted than the
  // limit allows.
  return quota.used > kDailyUploads ? 0 : kDailyUploads - quota.used;
}

asio::awaitable<StatusView> snapshot_engine_status(Engine& engine) {
  const std::uint64_t now = corvane::now_ms();
  StatusView view;
  {
    auto store = co_await engine.store.lock();
    const State& state = store->state();
    // A restored_ms of 0 means no restore took place, and has to be ruled out before the age is
    // worked out.
    const bool restored_lately =
        state.v4.restored_ms != 0 && corvane::saturating_sub(now, state.v4.restored_ms) < corvane::kDayMs;
    if (state.identity) view.display_id = state.identity->display_id;
    view.has_identity = state.identity.has_value();
    view.profile_name = state.profile_name;
    view.presence = own_presence_status(state);
    view.uploads_left = uploads_left(state.uploads, now);
    view.retired = state.retired.has_value();
    if (restored_lately && state.proofs.v4_on) view.restored_note = std::string(kRestoredNote);
    view.v4_published = (state.proofs.own_caps & caps::kV4Asked) != 0;
  }
  const ConnectionStatus connection = engine.events.connection_status();
  view.connection = connection.state;
  view.connection_detail = connection.detail;
  // Unknown leaves long_poll unset, which the JSON shows as null and not as false.
  switch (*engine.mailbox->long_poll_flag.lock()) {
    case LongPoll::On: view.long_poll = true; break;
    case LongPoll::Off: view.long_poll = false; break;
    case LongPoll::Unknown: break;
  }
  view.server_configured = engine.server_configured;
  view.files_hide_address = engine.file_host && engine.file_host->hides_address();
  view.server_link = corvane::network::process_link_target().get() ? "pinned" : "debug-plain";
  co_return view;
}

// Optional fields are written as null when unset, so each key is present in every result;
// ordered_json keeps them in the order written here.
nlohmann::ordered_json status_view_json(const StatusView& view) {
  nlohmann::ordered_json j;
  j["has_identity"] = view.has_identity;
  j["display_id"] = view.display_id ? nlohmann::ordered_json(*view.display_id) : nullptr;
  j["profile_name"] = view.profile_name;
  j["connection"] = connection_state_text(view.connection);
  j["connection_detail"] = view.connection_detail ? nlohmann::ordered_json(*view.connection_detail) : nullptr;
  j["long_poll"] = view.long_poll ? nlohmann::ordered_json(*view.long_poll) : nullptr;
  j["server_configured"] = view.server_configured;
  j["presence"] = view.presence;
  j["uploads_left"] = view.uploads_left;
  j["files_hide_address"] = view.files_hide_address;
  j["retired"] = view.retired;
  j["restored_note"] = view.restored_note;
  j["v4_published"] = view.v4_published;
  j["server_link"] = view.server_link;
  return j;
}

}  // namespace qen::engine
