#include "platform/elevated.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace qen::platform {
namespace {

namespace fs = std::filesystem;

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

fs::path find_trusted_on_path(const fs::path& name, std::string_view path_value, uid_t owner) {
  if (name.string().find('/') != std::string::npos) {
    return name.is_absolute() && closed_to_others(name, owner) ? name : fs::path();
  }
  while (true) {
    const std::size_t colon = path_value.find(':');
    const fs::path dir(path_value.substr(0, colon));
    // A relative entry (an empty one too) names a folder below wherever the
    // program was started, which anyone may have prepared.
    if (dir.is_absolute()) {
      const fs::path candidate = dir / name;
      if (::access(candidate.c_str(), X_OK) == 0 && closed_to_others(candidate, owner)) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    path_value.remove_prefix(colon + 1);
  }
}

bool closed_to_others(const fs::path& path, uid_t owner) {
  std::error_code ec;
  // Links resolved first, so each folder checked below is the real one.
  fs::path at = fs::canonical(path, ec);
  if (ec) return false;
  // Every entry on the way must be trusted, so the entry below a sticky
  // folder can be moved by its (trusted) owner alone.
  for (bool target = true;; target = false) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (st.st_uid != owner && st.st_uid != 0) return false;
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if (writable_by_others(st) && (target || !sticky_folder)) return false;
    if (at == at.parent_path()) return true;
    at = at.parent_path();
  }
}

ElevatedLaunch launch_elevated(const fs::path& helper, const std::vector<std::string>& args,
                               std::span<const std::uint8_t> input, const ElevationOptions& options) {
  using Kind = ElevatedLaunch::Kind;
  const char* path_value = std::getenv("PATH");
  const fs::path authorizer =
      find_trusted_on_path(options.authorizer, path_value != nullptr ? path_value : "", options.trusted_owner);
  if (authorizer.empty()) return {Kind::NotStarted, ENOENT};

  SpawnOptions spawn;
  spawn.program = authorizer;
  spawn.args.push_back(helper.string());
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  // The authorization agent of the user's desktop is found through these.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) spawn.env.emplace_back(*e);
  spawn.stdin_mode = StdioMode::Pipe;
  spawn.stdout_mode = spawn.stderr_mode = StdioMode::Null;
  spawn.new_session = true;
  auto child = Child::spawn(spawn);
  if (!child) return {Kind::NotStarted, child.error().error()};

  // The prompt may stay open for minutes: the bytes wait in the pipe.
  std::thread writer([fd = std::move(child->stdin_pipe()), input]() mutable {
    // A helper that ends without reading them refuses the write; its code says why.
    (void)write_all(fd.get(), input);
    fd.reset();
  });
  ElevatedLaunch outcome{Kind::NotStarted, ETIMEDOUT};
  auto ended = child->wait_for(options.decision_limit, options.poll);
  if (!ended) {
    outcome = {Kind::NotStarted, ended.error().error()};
  } else if (*ended) {
    const ExitStatus& status = **ended;
    if (status.exited && status.code == 0) {
      outcome = {Kind::Started, 0};
    } else if (status.exited && status.code == kElevationDismissed) {
      outcome = {Kind::Declined, 0};
    } else {
      outcome = {Kind::NotStarted, status.exited ? status.code : 128 + status.signal};
    }
  }
  if (!ended || !*ended) (void)child->kill();
  writer.join();
  return outcome;
}

}  // namespace qen::platform
