#include "platform/folders.hpp"

#include <cstdlib>

namespace qen::platform {
namespace {

std::optional<std::filesystem::path> absolute_from(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> xdg_dir(const EnvLookup& env, const char* name, const char* under_home) {
  if (auto dir = absolute_from(env, name)) return dir;
  if (auto home = absolute_from(env, "HOME")) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> app_data_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> local_app_data_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> user_profile_dir(const EnvLookup& env) { return absolute_from(env, "HOME"); }

std::optional<std::filesystem::path> own_program_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  return exe.parent_path();
}

std::filesystem::path temp_dir(const EnvLookup& env) {
  if (auto dir = absolute_from(env, "TMPDIR")) return *dir;
  return "/tmp";
}

}  // namespace qen::platform
