// The tor program's saved state file as the Tor folder's preparation reads it,
// whatever the file holds. Each run prepares one folder twice: the first
// attempt, alone on the folder, removes a damaged file and keeps any other
// exactly as it was; after that attempt fails, the second removes the circuit
// timing lines and keeps every other line in its order (and then removes the
// file if what is left is damaged).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "corvane/log.hpp"
#include "corvane/network/tor_folder.hpp"
#include "proto_inputs.hpp"

using namespace corvane::network;
using fuzzing::check;
namespace fs = std::filesystem;

namespace {

// Empty, or a line that is neither a comment nor starts a keyword.
bool damaged(const std::string& text) {
  if (text.empty()) return true;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    const char c = line[0];
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word || line.find('\0') != std::string_view::npos) return true;
  }
  return false;
}

std::string without_timing_lines(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    const bool last = nl == std::string::npos;
    if (last) nl = text.size();
    const std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    if (line.starts_with("CircuitBuildAbandonedCount") || line.starts_with("CircuitBuildTimeBin") ||
        line.starts_with("TotalBuildTimes"))
      continue;
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<std::string> read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    corvane::log::set_filter(corvane::log::Filter::parse("off"));
    return fs::temp_directory_path() / ("qen-fuzz-tor-" + std::to_string(::getpid()));
  }();
  const fs::path state_file = folder / "state" / std::string(kSavedStateFile);
  const std::string text(reinterpret_cast<const char*>(data), size);
  fs::create_directories(folder / "state");
  std::ofstream(state_file, std::ios::binary | std::ios::trunc) << text;

  {
    PreparedFolder first = prepare_tor_folder(folder);
    check(first.sole_user);
    const auto kept = read(state_file);
    if (damaged(text)) {
      check(!kept.has_value());
      // A success forgets the attempt, so the next run starts as this one did.
      ClientAlive client = note_attempt_success(std::move(first.attempt));
      return 0;
    }
    check(kept == text);
  }  // the first attempt fails
  PreparedFolder second = prepare_tor_folder(folder);
  check(second.sole_user);
  const std::string expected = without_timing_lines(text);
  // Without a timing line the file is not rewritten, final line break or not.
  const bool timed = expected != text && expected != text + "\n";
  const std::string left = timed ? expected : text;
  // What is left goes through the damage check too: nothing but timing lines
  // leaves an empty file, which is removed.
  check(damaged(left) ? !read(state_file).has_value() : read(state_file) == left);
  ClientAlive client = note_attempt_success(std::move(second.attempt));
  return 0;
}
