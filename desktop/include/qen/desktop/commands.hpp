// The command dispatcher: the page reaches the back end only through the 84
// named commands of `command_table`. A call's name is matched exactly; its
// keyed arguments are read in the table's order with their types, and the
// first that cannot be read answers the call with the dispatcher's own text.
// Eight commands are answered at once, on the calling (UI) thread; every
// other runs as a task on the task scheduler and answers when it ends.
//
// A name may be in the table while this build has no body for it yet: its
// arguments are still checked, and the call then fails with the not-found
// text, as for an unknown name. A command that changes the profile or talks
// to the server is refused by `require_writable_engine` before its body runs.
//
// Concurrency: `Dispatcher::dispatch` runs on the UI thread. Task bodies run
// on scheduler threads in parallel; the reply handle may be called from any
// thread, exactly once per call.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/secret.hpp"

namespace qen::desktop {

enum class ArgType { Text, Bool, OptText, OptBool, OptWhole, TextList, OptTextList, Object };
enum class RunMode { AtOnce, Task };
// The managed record a body receives; it is found by type, the key only names it in texts.
enum class Managed { None, App, Notifier, Updater, Window, Handle };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  RunMode run;
  Managed state;
  std::vector<ArgSpec> args;
  bool raw_body = false;
  // Refused on a retired archive or after a failed start-up before the body runs.
  bool writable = false;
  // The arguments or the answer carry recovery words: every copy this side
  // makes of them is wiped once the call is done with it.
  bool secret = false;
};

[[nodiscard]] const std::vector<CommandSpec>& command_table();
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

[[nodiscard]] std::string not_found_text(std::string_view name);

// A raw-body call: the bytes and the request headers.
struct RawBody {
  corvane::Bytes bytes;
  std::map<std::string, std::string> headers;
};
using Payload = std::variant<nlohmann::json, RawBody>;

// The largest body a raw-body call carries: the largest file that can be sent.
inline constexpr std::size_t kRawBodyLimit = 104'857'600;
inline constexpr std::string_view kRawBodyTooLargeText = "files can be at most 100 MB";

// Adds one arriving piece of a raw body. A body that would pass the limit is
// dropped at once, so a page that ignores its own limit cannot make the
// program hold more than it ever sends; false from then on.
[[nodiscard]] bool add_raw_piece(RawBody& body, bool& too_large, std::span<const std::uint8_t> piece);

// The arguments as read: present keys only, already of their type.
struct Args {
  std::map<std::string, nlohmann::json, std::less<>> values;
  const RawBody* raw = nullptr;
  // The texts are wiped when the arguments are dropped, on every path.
  bool secret = false;

  Args() = default;
  Args(const Args&) = default;
  Args(Args&&) noexcept = default;
  Args& operator=(const Args&) = default;
  Args& operator=(Args&&) noexcept = default;
  ~Args();

  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] bool flag(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::optional<bool> optional_flag(std::string_view key) const;
  [[nodiscard]] std::optional<std::uint32_t> optional_whole(std::string_view key) const;
  // Moves the text out, so no second copy of a secret is left behind here.
  [[nodiscard]] std::string take_text(std::string_view key);
  [[nodiscard]] const nlohmann::json& value(std::string_view key) const;
};

// Overwrites every text in `value` and empties it.
void wipe_texts(nlohmann::json& value) noexcept;
void wipe_text(std::string& text) noexcept;

[[nodiscard]] std::expected<Args, std::string> read_arguments(const CommandSpec& spec, const Payload& payload);

// What a body answers: JSON text, raw bytes, or a failure text.
struct Answer {
  std::variant<std::string, corvane::Bytes> value;
  // The text carries recovery words: the channel wipes its copies once sent.
  bool secret = false;
  static Answer json(std::string text) { return {std::move(text)}; }
  static Answer secret_json(std::string text) { return {std::move(text), true}; }
  static Answer null() { return {std::string("null")}; }
};
using Result = std::expected<Answer, std::string>;
using Reply = std::function<void(Result)>;

using AtOnceBody = std::function<Result(const Args&)>;
using TaskBody = std::function<asio::awaitable<Result>(Args)>;
using Body = std::variant<AtOnceBody, TaskBody>;

struct AppState;

class Dispatcher {
 public:
  // `app`, when given, must outlive the dispatcher and every task it starts.
  Dispatcher(asio::any_io_executor executor, std::map<std::string, Body, std::less<>> routes,
             const AppState* app = nullptr);

  // False for a name that is not in the table: the caller fails the call
  // with `not_found_text`. Otherwise the call is answered through `reply`.
  bool dispatch(std::string name, Payload payload, Reply reply);

  [[nodiscard]] bool routed(std::string_view name) const { return routes_.contains(name); }

 private:
  asio::any_io_executor executor_;
  std::map<std::string, Body, std::less<>> routes_;
  const AppState* app_;
};

}  // namespace qen::desktop
