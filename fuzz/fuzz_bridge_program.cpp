// What the bridge program writes on its standard output, and the transport
// arguments tor hands the gate. The first byte picks the reader:
//   0  the program's output through a pipe: the lines handed on are the
//      output's lines (line break and carriage returns off, at most 4,096 bytes
//      kept, as valid UTF-8); the method list ends as an independent reading of
//      the lines says, and every method it gives is SOCKS5 on this device, as
//      announced by a CMETHOD line of that name.
//   1  transport arguments as tor sends them: the forwarded ones, written again
//      as the gate forwards them, read back to themselves; and arguments
//      written from the input's pieces read back to them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "corvane/network/pt_gate.hpp"
#include "corvane/utf8.hpp"
#include "network/lossy_text.hpp"
#include "network/pt_arguments.hpp"
#include "network/pt_output.hpp"
#include "proto_inputs.hpp"

using namespace corvane::network;
using fuzzing::check;

namespace {

std::vector<std::string> lines_of(std::string_view out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    const bool last = nl == std::string_view::npos;
    if (last) nl = out.size();
    std::string_view line = out.substr(at, std::min<std::size_t>(nl - at, 4096));
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(utf8_lossy(line));
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : std::string(line) + " ") {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::shared_ptr<LineChannel> channel_of(std::string_view output) {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0);
  // The input is far below a pipe's capacity, so it is written whole at once.
  check(::write(fds[1], output.data(), output.size()) == static_cast<ssize_t>(output.size()));
  ::close(fds[1]);
  auto channel = std::make_shared<LineChannel>();
  read_bridge_output(qen::platform::UniqueFd(fds[0]), channel);
  return channel;
}

void program_output(std::string_view output) {
  if (output.size() > 32768) return;
  const std::vector<std::string> expected = lines_of(output);
  {
    auto channel = channel_of(output);
    std::vector<std::string> got;
    std::string line;
    while (channel->receive(std::chrono::steady_clock::now(), line) == LineChannel::Status::line) got.push_back(line);
    check(got == expected);
    for (const auto& l : got) check(corvane::is_valid_utf8(l));
  }

  auto channel = channel_of(output);
  std::vector<std::string> problems;
  auto methods = read_method_list(*channel, problems);
  // Where an independent reading of the lines ends.
  bool done = false;
  std::set<std::string> announced;
  for (const auto& l : expected) {
    const auto w = words_of(l);
    if (w.empty()) continue;
    if (w[0] == "VERSION" && (w.size() < 2 || w[1] != "1")) break;
    if (w[0] == "ENV-ERROR" || w[0] == "VERSION-ERROR") break;
    if (w[0] == "CMETHOD" && w.size() >= 4 && iequals(w[2], "socks5")) announced.insert(w[1]);
    if (w[0] == "CMETHODS" && w.size() > 1 && w[1] == "DONE") {
      done = true;
      break;
    }
  }
  check(methods.has_value() == done);
  if (!methods) {
    check(!methods.error().empty());
    return;
  }
  for (const auto& [name, endpoint] : *methods) {
    check(announced.contains(name));
    const auto a = endpoint.address();
    check(a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.to_v6() == asio::ip::address_v6::loopback());
  }
}

void transport_arguments(std::string_view text) {
  const ParsedArguments parsed = parse_transport_arguments(text);
  std::set<std::string> keys;
  std::string joined;
  for (const auto& [k, v] : parsed.forwarded) {
    check(!k.empty() && k != kSecretArgument && k != kTransportArgument);
    check(keys.insert(k).second);
    joined += (joined.empty() ? "" : ";") + escape_argument(k) + "=" + escape_argument(v);
  }
  const ParsedArguments again = parse_transport_arguments(joined);
  check(again.forwarded == parsed.forwarded && !again.secret && !again.transport);

  // Pieces split at NUL bytes, taken two by two as key and value.
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = std::min(text.find('\0', at), text.size());
    pieces.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::pair<std::string, std::string>> want;
  std::string written = std::string(kSecretArgument) + "=" + escape_argument(text);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    written += ";" + escape_argument(pieces[i]) + "=" + escape_argument(pieces[i + 1]);
    if (pieces[i].empty() || pieces[i] == kSecretArgument || pieces[i] == kTransportArgument) continue;
    std::erase_if(want, [&](const auto& p) { return p.first == pieces[i]; });
    want.emplace_back(pieces[i], pieces[i + 1]);
  }
  const ParsedArguments read = parse_transport_arguments(written);
  check(read.forwarded == want);
  check(read.secret.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    program_output(input);
  } else {
    transport_arguments(input);
  }
  return 0;
}
