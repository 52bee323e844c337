// What the program reads from its environment at start-up. The first byte
// picks the reader:
//   0  SPDLOG_LEVEL: a directive added at the end for a target decides that
//      target's level, and white space around the items changes nothing.
//   1  the folder variables, given as NAME=value items split by NUL bytes:
//      each folder is the variable's value when that is an absolute path, else
//      the fallback under an absolute HOME, else none (the temporary folder:
//      /tmp); and a profile folder under it has a name that is valid text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/log.hpp"
#include "corvane/utf8.hpp"
#include "platform/folders.hpp"
#include "proto_inputs.hpp"
#include "qen/engine/store/folders.hpp"

using namespace corvane::log;
using fuzzing::check;
namespace fs = std::filesystem;

namespace {

constexpr Level kLevels[] = {Level::trace, Level::debug, Level::info, Level::warn, Level::error, Level::off};

// Targets worth asking about: the words of the text, and one more of our own.
std::vector<std::string> targets_in(std::string_view text) {
  std::vector<std::string> out{"qen_teams_engine::store"};
  std::string word;
  for (char c : std::string(text) + ",") {
    const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == ':' || c == '-';
    if (part) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(word);
      out.push_back(word + "::x");
      word.clear();
    }
  }
  return out;
}

std::string spaced(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ',') {
      out += " \t,\r\n ";
    } else {
      out += c;
    }
  }
  return " " + out + " ";
}

void directives(std::string_view input) {
  if (input.empty()) return;
  const Level added = kLevels[static_cast<std::uint8_t>(input[0]) % std::size(kLevels)];
  const std::string_view text = input.substr(1);
  const Filter filter = Filter::parse(text);
  const Filter wide = Filter::parse(spaced(text));
  for (const auto& t : targets_in(text)) check(filter.level_for(t) == wide.level_for(t));

  for (const auto& t : targets_in(text)) {
    if (t.empty() || t.front() == ':' || parse_level(t)) continue;
    const Filter more = Filter::parse(std::string(text) + "," + t + "=" + std::string(level_name(added)));
    check(more.level_for(t) == added);
  }
}

void folders(std::string_view input) {
  std::map<std::string, std::string, std::less<>> env;
  std::size_t at = 0;
  while (at <= input.size()) {
    std::size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view item = input.substr(at, end - at);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) env[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    at = end + 1;
  }
  const qen::platform::EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const auto absolute = [&](const char* name) -> std::optional<fs::path> {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty() || it->second.front() != '/') return std::nullopt;
    return fs::path(it->second);
  };
  const auto expect = [&](const char* name, const char* under_home) -> std::optional<fs::path> {
    if (auto dir = absolute(name)) return dir;
    if (auto home = absolute("HOME")) return *home / under_home;
    return std::nullopt;
  };
  const auto data = qen::platform::app_data_dir(lookup);
  check(data == expect("XDG_DATA_HOME", ".local/share"));
  check(qen::platform::local_app_data_dir(lookup) == expect("XDG_STATE_HOME", ".local/state"));
  const fs::path temp = qen::platform::temp_dir(lookup);
  check(temp == absolute("TMPDIR").value_or("/tmp"));

  if (data) {
    auto it = env.find("PROFILE");
    const fs::path profile = *data / (it == env.end() ? std::string("QenTeams") : it->second);
    const std::string name = qen::engine::get_profile_folder_name(profile);
    check(!name.empty() && corvane::is_valid_utf8(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    directives(input);
  } else {
    folders(input);
  }
  return 0;
}
