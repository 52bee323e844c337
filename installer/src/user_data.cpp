/*
 * Finds and removes what the program keeps for a user outside its installation: folders under the
 * XDG base directories and entries in the desktop keyring. The two find functions only look, and
 * what they return is what the two remove functions take, so a caller can show the list before
 * anything is deleted. Folders are located through the environment reader passed in, while the
 * keyring is reached by running gdbus as a child under this process's own environment. A keyring
 * that could not be asked gives no value, which is different from an empty list.
 */
#include "qen/installer/user_data.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace qen::installer {
namespace {

namespace fs = std::filesystem;

// The program's names for its folders (desktop/include/qen/desktop/startup.hpp,
// engine/src/updater/folder.cpp); the cache is the window toolkit's, under the
// program's file name.
constexpr std::string_view kProfileName = "QenTeams";
constexpr std::string_view kStateName = "QenTeams";
constexpr std::string_view kCacheName = "qen-teams";
constexpr std::string_view kBesideProfile[] = {".new-identity", ".retired-"};

constexpr const char* kGdbus = "/usr/bin/gdbus";
constexpr const char* kSecrets = "org.freedesktop.secrets";
// How the platform's keyring code marks its entries (platform/src/keyring.cpp).
constexpr const char* kEntryQuery = "{'xdg:schema': 'org.qen.teams.WrapKey', 'purpose': 'user-data-protection'}";

// The variable is tried first, then HOME. A value that is unset, empty or relative is passed over,
// so XDG_STATE_HOME=relative/state with HOME=/home/a gives /home/a/.local/state. Without an
// absolute path in either there is no answer.
std::optional<fs::path> xdg_folder(const EnvRead& env, const char* name, const char* under_home) {
  for (const char* variable : {name, "HOME"}) {
    const char* value = env(variable);
    if (value == nullptr || *value != '/') continue;
    // This compares pointers, not text: `variable` is a copy of `name` on the first round, so they
    // are equal there.
    return variable == name ? fs::path(value) : fs::path(value) / under_home;
  }
  return std::nullopt;
}

// Looks at the name itself without following a link, so a dangling link still counts as there. A
// path that cannot be examined counts as missing.
bool is_there(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Whether this session has a bus to ask: without one gdbus would try to
// launch a bus of its own, which would outlive the installer.
bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime == '/' && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

// gdbus's answer, or nothing when it could not run or failed.
std::optional<std::string> gdbus(std::vector<std::string> words) {
  if (!has_session_bus() || ::access(kGdbus, X_OK) != 0) return std::nullopt;
  int out[2];
  // Both ends close by themselves when the child execs. The copy that dup2 puts on its standard
  // output does not inherit that flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  words.insert(words.begin(), kGdbus);
  std::vector<char*> argv;
  // argv points into the strings of `words`, so the program name had to be inserted first, and
  // `words` must not change until the spawn is done.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kGdbus, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n = 0;
    // The read gives 0 only when no write end is left open, which is why this process closed its
    // own copy first. Draining the pipe before waitpid keeps a child with a long answer from
    // blocking on a full pipe.
    while ((n = ::read(out[0], buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, n);
    }
  }
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Every quoted object path in a gdbus answer.
std::vector<std::string> object_paths(const std::string& text) {
  std::vector<std::string> paths;
  // In "(['/a', '/b'],)" the first match is at 2 and the closing quote at 5, which gives "/a". The
  // search resumes at 6, past that quote, so it cannot be taken for the start of another path.
  for (std::size_t at = text.find("'/"); at != std::string::npos; at = text.find("'/", at)) {
    const std::size_t end = text.find('\'', at + 1);
    if (end == std::string::npos) break;
    paths.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return paths;
}

}  // namespace

std::vector<UserDataFolder> find_user_data(const EnvRead& env) {
  std::vector<UserDataFolder> found;
  if (auto data = xdg_folder(env, "XDG_DATA_HOME", ".local/share")) {
    const fs::path profile = *data / kProfileName;
    if (is_there(profile)) found.push_back({profile, "profile"});
    std::error_code ec;
    std::vector<fs::path> beside;
    // A data folder that is missing or cannot be read just ends the loop; names gathered so far
    // are kept.
    for (fs::directory_iterator it(*data, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (const std::string_view suffix : kBesideProfile) {
        if (name.starts_with(std::string(kProfileName) + std::string(suffix))) beside.push_back(it->path());
      }
    }
    // Directory order is unspecified; sorting gives the same list each time.
    std::sort(beside.begin(), beside.end());
    for (auto& p : beside) found.push_back({std::move(p), "profile"});
  }
  if (auto state = xdg_folder(env, "XDG_STATE_HOME", ".local/state"); state && is_there(*state / kStateName)) {
    found.push_back({*state / kStateName, "state"});
  }
  if (auto cache = xdg_folder(env, "XDG_CACHE_HOME", ".cache"); cache && is_there(*cache / kCacheName)) {
    found.push_back({*cache / kCacheName, "cache"});
  }
  return found;
}

// Stops at the first folder that fails, with the earlier ones already gone. A folder that no
// longer exists is no error, and a link is removed without touching its target.
std::expected<void, std::string> remove_user_data(const std::vector<UserDataFolder>& folders) {
  for (const auto& f : folders) {
    std::error_code ec;
    fs::remove_all(f.path, ec);
    if (ec) return std::unexpected("cannot remove " + f.path.string() + ": " + ec.message());
  }
  return {};
}

std::optional<std::vector<std::string>> find_keyring_entries() {
  const auto answer = gdbus({"call", "--session", "--timeout", "10", "--dest", kSecrets, "--object-path",
                             "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                             kEntryQuery});
  if (!answer) return std::nullopt;
  // SearchItems answers with two lists, unlocked and locked items, and the paths of both are
  // collected here.
  return object_paths(*answer);
}

// Unlike the folders, a failure here does not stop the rest: each entry is tried, and the ones
// that stayed are counted for one message. An empty list runs nothing and succeeds.
std::expected<void, std::string> remove_keyring_entries(const std::vector<std::string>& entries) {
  std::size_t stayed = 0;
  for (const auto& entry : entries) {
    const auto answer = gdbus({"call", "--session", "--timeout", "10", "--dest", kSecrets, "--object-path", entry,
                               "--method", "org.freedesktop.Secret.Item.Delete"});
    // "/" as the prompt: deleted; any other asks the user to unlock first.
    if (!answer || object_paths(*answer) != std::vector<std::string>{"/"}) ++stayed;
  }
  if (stayed > 0) {
    return std::unexpected(std::to_string(stayed) + " keyring entr" + (stayed == 1 ? "y" : "ies") + " \"" +
                           std::string(kKeyringEntryLabel) + "\" stayed (is the keyring locked?)");
  }
  return {};
}

}  // namespace qen::installer
