/*
 * Turns the command line, the environment and the build's own values into a StartupRecord: the
 * folders to use, an opened engine or an error text. open_profile is the main path and runs in a
 * fixed order: server address, profile folder, unfinished identity switch, store, then transport
 * and engine. An error recorded at one step keeps the store and engine steps after it from
 * running, and the end of the function then clears what must not be used. The remaining functions
 * prepare the process itself: its environment, old crash dumps and a thread with a larger stack.
 */
#include "qen/desktop/startup.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include "corvane/fatal.hpp"
#include "app_log.hpp"
#include "corvane/log.hpp"
#include "corvane/network/link_stream.hpp"
#include "corvane/network/route_plan.hpp"
#include "qen/engine/engine/engine_sessions.hpp"
#include "qen/engine/engine/lifecycle/pending_switch.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/store/folders.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 4> kWebviewOverrides = {
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_USER_DATA_FOLDER",
    "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"};
// 8 * 1024 * 1024 bytes, the size both fatal texts in run_on_large_stack name; change them
// together.
constexpr std::size_t kContextStackBytes = 8'388'608;

// An empty text counts as blank, since all_of holds for an empty range; choose_server_address
// relies on that to recognise a build without a server. The range from \t to \r also takes in
// newline, vertical tab and form feed.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Set, valid UTF-8 and not blank.
std::optional<std::string> named_variable(const platform::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || is_blank(*value)) return std::nullopt;
  // The value goes back as it was set: blanks around it are not removed, only a value made of
  // nothing else is turned down.
  return value;
}

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Returns a copy, so the result does not depend on the viewed text staying alive. A text of blanks
// alone becomes empty.
std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void record_bridge_program(const std::optional<fs::path>& program_folder) {
  if (!program_folder) return;
  fs::path program = *program_folder / "qen-pt";
  std::error_code ec;
  // With the error code overload a failed look does not throw; it counts as a missing program.
  if (!fs::exists(program, ec)) {
    corvane::log::get("qen_teams_lib::connection")
        .warn("the bridge program is missing ({}); only direct Tor works", program.string());
  }
  // The path is set even when the program is missing; that case adds a warning and nothing else.
  corvane::network::set_bridge_program_path(program);
}

engine::EngineNeighbours program_neighbours() {
  engine::EngineNeighbours neighbours;
  neighbours.sessions = std::make_shared<engine::EngineSessions>();
  return neighbours;
}

}  // namespace

std::string switch_failed_text(std::string_view reason) {
  return fmt::format("Qen Desktop could not finish switching to your new identity: {}. Close Qen Desktop and start it again.",
                     reason);
}

std::string pins_unusable_text(std::string_view reason) {
  return fmt::format("the pinned server keys of this build cannot be used: {}", reason);
}

// The option wins over the variable, and the variable over the default below the application data
// folder, or the temporary folder if there is none. The flag in the result tells whether the
// person named the folder. A relative path is taken from the working folder: "../p" under
// "/home/a" becomes "/home/p".
std::expected<ProfileChoice, std::string> choose_profile_folder(std::span<const std::string> args,
                                                                const platform::EnvLookup& env,
                                                                const fs::path& working_folder) {
  auto absolute = [&](fs::path p) { return p.is_absolute() ? p : (working_folder / p).lexically_normal(); };
  if (auto given = engine::find_arg_value(args, kDataDirOption)) {
    // An empty folder would put the profile's files into the working folder.
    if (given->empty()) return std::unexpected(std::string(kEmptyDataDir));
    return ProfileChoice{absolute(*given), true};
  }
  // A blank variable counts as not set and falls through to the default, while an empty option
  // above is an error.
  if (auto variable = named_variable(env, kDataDirVariable.data())) return ProfileChoice{absolute(*variable), true};
  auto parent = platform::app_data_dir(env).value_or(platform::temp_dir(env));
  return ProfileChoice{parent / kDefaultProfileName, false};
}

bool uses_single_instance(std::span<const std::string> args, const platform::EnvLookup& env) {
  // A prefix test, so the option counts whether its value is attached or follows as the next
  // argument.
  bool any = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with(kDataDirOption); });
  return !any && !named_variable(env, kDataDirVariable.data());
}

// Three outcomes: an error if the built-in address is not an onion address, an empty optional if
// none is built in, otherwise the address trimmed and in lower case. An address from the arguments
// or the environment changes the log and never the result.
std::expected<std::optional<std::string>, std::string> choose_server_address(std::span<const std::string> args,
                                                                             const platform::EnvLookup& env,
                                                                             std::string_view built_in) {
  auto& log = corvane::log::get("qen_teams_engine::config");
  const bool configured = !is_blank(built_in);
  const bool named = engine::find_arg_value(args, "--server-onion").has_value() ||
                     named_variable(env, "QEN_TEAMS_SERVER_ONION").has_value();
  if (named && configured) {
    log.warn("a server address was given but is ignored: this build talks to its built-in server only");
  } else if (named) {
    log.warn("a server address was given but is ignored: this build has no server built in and stays offline");
  }
  if (!configured) return std::optional<std::string>{};
  // Normalised before the check, so the text that is tested is the text that is returned.
  std::string address = lower_ascii(trimmed(built_in));
  if (!engine::is_onion_address(address)) return std::unexpected(std::string(kNotOnionAddress));
  return std::optional<std::string>{address};
}

// Deletes the regular files directly inside the two folders; subfolders stay. No failure here
// stops the start: a folder that cannot be listed, a missing one included, is skipped, and a file
// that cannot be deleted gets a warning.
void clean_crash_dumps(const fs::path& webview_folder) {
  for (std::string_view sub : {"reports", "attachments"}) {
    std::error_code ec;
    fs::directory_iterator listing(webview_folder / "EBWebView" / "Crashpad" / sub, ec);
    if (ec) continue;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      if (!it->is_regular_file(kind_ec)) continue;
      std::error_code rm_ec;
      // remove also returns false when the file is already gone, without an error; testing rm_ec
      // as well keeps that case quiet.
      if (!fs::remove(it->path(), rm_ec) && rm_ec) {
        app_log().warn("a browser crash dump could not be deleted: {}", rm_ec.message());
      }
    }
  }
}

// Changes the process environment, which is not safe while other threads read it, so call it
// before they start. unsetenv succeeds for a name that is not set, hence no condition around it.
void remove_webview_overrides() {
  for (const char* name : kWebviewOverrides) {
    if (::getenv(name) != nullptr) app_log().warn("{} is set and is ignored by this build", name);
    if (::unsetenv(name) != 0) corvane::fatal(fmt::format("cannot remove {} from the environment", name));
  }
}

StartupRecord open_profile(const StartupInputs& in) {
  StartupRecord record;
  const fs::path temp_webview = platform::temp_dir(in.env) / kFailedWebviewFolder;
  record.single_instance = uses_single_instance(in.args, in.env);
  record.read_only = false;

  // The address comes first: if it is unusable, no folder is chosen and `profile` stays empty, so
  // no profile on disk is touched.
  auto server = choose_server_address(in.args, in.env, in.server_onion);
  std::optional<fs::path> profile;
  if (!server) {
    record.error = server.error();
  } else if (auto chosen = choose_profile_folder(in.args, in.env, in.working_folder); !chosen) {
    record.error = chosen.error();
  } else {
    profile = chosen->folder;
  }

  if (profile) {
    if (!engine::is_retired_entry_name(*profile) && !engine::is_new_identity_entry_name(*profile)) {
      // This must come before the folders are recorded and the store is opened, because both use
      // the profile path the switch works on.
      engine::SwitchOutcome outcome = engine::finish_pending_switch(*profile, in.switch_clock);
      if (outcome.kind == engine::SwitchOutcome::Kind::Failed) {
        app_log().warn("switching to the new identity: {}", outcome.text);
        // A failure that is not fatal is logged and the start goes on; a fatal one becomes the
        // record's error, which keeps the store shut.
        if (outcome.fatal) record.error = switch_failed_text(outcome.text);
      } else if (outcome.kind == engine::SwitchOutcome::Kind::Switched) {
        record.switched_from = outcome.text;
      }
    }
    record.read_only = engine::is_retired_entry_name(*profile);
    record.profile_folder = *profile;
    record.webview_folder = *profile / "webview";
    record.tor_folder = engine::join_tor_folder(*profile).string();
  }

  record_bridge_program(in.program_folder);

  std::optional<engine::Store> store;
  if (!record.error) {
    // No error means that a folder was chosen, since both failing branches above set one; that
    // makes *profile valid here. The same reasoning covers *server below.
    auto opened = engine::open_store(*profile, *in.protector);
    if (!opened) {
      record.error = opened.error().text();
    } else {
      app_log().info("profile directory: {}", profile->string());
      store.emplace(std::move(*opened));
    }
  }

  if (store) {
    const std::optional<std::string>& address = *server;
    const fs::path tor_folder = record.tor_folder ? fs::path(*record.tor_folder) : fs::path();
    if (!address) {
      // Without an address the engine gets a transport with an empty one, and record.transport
      // stays unset.
      auto transport = std::make_shared<engine::TorTransport>(std::string(), tor_folder);
      record.engine = engine::open_engine(std::move(*store), transport, false, in.executor, program_neighbours());
    } else {
      std::string pins = trimmed(in.link_pins);
      // The caller may supply its own function for the pins; parse_link_pins is the default.
      // Either way it runs before the transport is made, and its refusal prevents the engine from
      // opening.
      auto set_pins = in.set_link_pins ? in.set_link_pins : corvane::network::parse_link_pins;
      if (pins.empty()) {
        record.error = std::string(kNoPinnedKey);
      } else if (auto parsed = set_pins(*address, pins); !parsed) {
        record.error = pins_unusable_text(parsed.error());
      }
      if (record.error) {
        // No engine will take the store over, so it is let go here.
        store.reset();
      } else {
        corvane::log::get("qen_teams_engine::transport")
            .info("server streams are wrapped in the post-quantum link (pinned keys)");
        record.transport = std::make_shared<engine::TorTransport>(*address, tor_folder);
        record.engine = engine::open_engine(std::move(*store), record.transport, true, in.executor, program_neighbours());
      }
    }
  }

  if (record.engine && !in.media_host.empty()) record.engine->meeting_hosts.media_host = in.media_host;

  // Every error ends here, whichever step set it. The webview gets a folder outside the profile,
  // and the Tor folder, the switch notice and the transport are cleared; profile_folder and
  // read_only keep what was found.
  if (record.error) {
    app_log().error("cannot open the profile: {}", *record.error);
    record.webview_folder = temp_webview;
    record.tor_folder.reset();
    record.switched_from.reset();
    record.transport.reset();
  } else {
    clean_crash_dumps(record.webview_folder);
  }
  return record;
}

// Blocks until `work` has finished, so the caller's data may be used in it by reference. An
// exception leaving `work` does not reach the caller.
void run_on_large_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0) {
    corvane::fatal("unable to create thread with 8MiB stack");
  }
  pthread_t thread;
  // The new thread owns this copy: the trampoline takes it into a unique_ptr. If no thread starts,
  // nobody takes it, and the failure branch deletes it.
  auto* job = new std::function<void()>(work);
  auto trampoline = [](void* arg) -> void* {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, trampoline, job) != 0) {
    delete job;
    pthread_attr_destroy(&attr);
    corvane::fatal("unable to create thread with 8MiB stack");
  }
  // A running thread no longer needs its attributes, so they can go before the join.
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

}  // namespace qen::desktop
