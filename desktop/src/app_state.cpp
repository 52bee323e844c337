/*
 * Turns the record of the start-up into the state that commands share, and answers what they ask
 * of it. from_startup keeps either an open engine or the start-up error in one field, and the
 * lookups below pass that error on as their own. Commands that change the profile go through
 * require_writable_engine, those that only read through opened_engine.
 */
#include "qen/desktop/app_state.hpp"

#include "qen/engine/store/folders.hpp"

namespace qen::desktop {

AppState AppState::from_startup(const StartupRecord& record) {
  AppState app;
  app.profile_folder = record.profile_folder;
  if (record.error) {
    app.engine = *record.error;
    // With no engine to ask, the folder's name alone tells whether this is a retired archive.
    app.read_only = record.profile_folder && engine::is_retired_entry_name(*record.profile_folder);
    return app;
  }
  app.engine = record.engine;
  app.read_only = record.read_only;
  // A read-only profile gets no Tor folder and no transport, so tor_folder_of_app refuses it with
  // kNoTorFolder.
  if (!record.read_only) {
    app.tor_folder = record.tor_folder;
    app.transport = record.transport;
    *app.switched_from->lock() = record.switched_from;
  }
  return app;
}

std::expected<std::shared_ptr<engine::Engine>, std::string> opened_engine(const AppState& app) {
  if (const auto* error = std::get_if<std::string>(&app.engine)) return std::unexpected(*error);
  return std::get<std::shared_ptr<engine::Engine>>(app.engine);
}

std::expected<std::shared_ptr<engine::Engine>, std::string> require_writable_engine(const AppState& app) {
  // Before the start-up error: a retired archive is refused as such even
  // when its engine is open.
  if (app.read_only) return std::unexpected(std::string(kRetiredRefusal));
  return opened_engine(app);
}

std::expected<std::filesystem::path, std::string> get_profile_folder(const AppState& app) {
  if (!app.profile_folder) return std::unexpected(std::string(kNoProfileFolder));
  return *app.profile_folder;
}

std::expected<std::filesystem::path, std::string> locate_new_identity_folder(const AppState& app) {
  auto folder = get_profile_folder(app);
  if (!folder) return folder;
  // A folder that is itself retired or a new identity gets no sibling, so suffixes do not pile up.
  if (app.read_only || engine::is_retired_entry_name(*folder) || engine::is_new_identity_entry_name(*folder)) {
    return std::unexpected(std::string(kKeptRetiredNewIdentity));
  }
  return engine::sibling_with_suffix(*folder, engine::kNewIdentitySuffix);
}

std::expected<std::string, std::string> tor_folder_of_app(const AppState& app) {
  if (const auto* error = std::get_if<std::string>(&app.engine)) return std::unexpected(*error);
  if (!app.tor_folder) return std::unexpected(std::string(kNoTorFolder));
  return *app.tor_folder;
}

}  // namespace qen::desktop
