// The per-user folders the program keeps its data in, from the environment.
//
//   app_data_dir        XDG_DATA_HOME, else $HOME/.local/share   (roaming data: profiles)
//   local_app_data_dir  XDG_STATE_HOME, else $HOME/.local/state  (machine-local data: updates)
//   temp_dir            TMPDIR, else /tmp
//   user_profile_dir    HOME                                      (the user's own files: saved attachments)
//
// A variable counts only when it holds an absolute path: the XDG rules treat a
// relative value as invalid, and a relative temp folder would move with the
// working folder. Without a usable variable or HOME, the first two answer
// nothing and the caller takes its own fallback (the temp folder, or "off").
// Nothing is created here.
//
// Concurrency: pure over the lookup given. The overloads without one read the
// process environment with getenv, which is safe from any thread as long as no
// thread changes the environment at the same time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qen::platform {

// Answers the value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, through getenv.
std::optional<std::string> process_env(const char* name);

std::optional<std::filesystem::path> app_data_dir(const EnvLookup& env);
std::optional<std::filesystem::path> local_app_data_dir(const EnvLookup& env);
std::filesystem::path temp_dir(const EnvLookup& env);
std::optional<std::filesystem::path> user_profile_dir(const EnvLookup& env);

// The folder of the running program's own file, absolute; nothing when the
// system cannot tell.
std::optional<std::filesystem::path> own_program_folder();

inline std::optional<std::filesystem::path> app_data_dir() { return app_data_dir(process_env); }
inline std::optional<std::filesystem::path> local_app_data_dir() { return local_app_data_dir(process_env); }
inline std::filesystem::path temp_dir() { return temp_dir(process_env); }
inline std::optional<std::filesystem::path> user_profile_dir() { return user_profile_dir(process_env); }

}  // namespace qen::platform
