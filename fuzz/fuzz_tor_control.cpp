// The tor program's control port, played by a peer on 127.0.0.1, and the small
// readers of what it says. The first byte picks the part:
//   0  replies: the rest is a list of answers (2-byte big-endian length, then
//      the bytes), one sent after each command line read. Every reply a
//      command gets, and every event, must be what an independent reading of
//      the stream gives, in order; a command whose reply is in the stream
//      before the port broke off must get it.
//   1  cookie authentication: a cookie file, the PROTOCOLINFO answer, whether
//      the peer proves it knows the cookie, and the AUTHENTICATE answer. The
//      program must send its proof only after the peer's proof checked out,
//      the proof must be right, and authentication succeeds exactly when
//      every step did.
//   2  keywords: a line read for its KEY=VALUE words; every value written by
//      the quoting function must read back exactly.
//   3  a bootstrap status line: the fraction is a whole percent from 0 to 1
//      and the blockage comes only with a warning or error.
//   4  a listening address from the port file or GETINFO: a port of 0 is
//      never accepted, and what the program writes reads back exactly.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/network/tor_control.hpp"
#include "corvane/network/tor_process.hpp"
#include "loopback_peer.hpp"
#include "network/listener_address.hpp"
#include "proto_inputs.hpp"

using namespace corvane;
using namespace corvane::network;
using asio::ip::tcp;
using fuzzing::check;

namespace {

constexpr std::string_view kClosed = "the control connection is closed";

std::vector<std::string> chunks_of(std::string_view rest, std::size_t most) {
  std::vector<std::string> out;
  while (!rest.empty() && out.size() < most) {
    std::size_t n = rest.size();
    if (rest.size() >= 2) {
      n = std::min<std::size_t>((std::size_t{static_cast<std::uint8_t>(rest[0])} << 8) |
                                    static_cast<std::uint8_t>(rest[1]),
                                rest.size() - 2);
      rest.remove_prefix(2);
    }
    out.emplace_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

struct Reading {
  std::vector<ControlReply> replies;
  std::vector<std::size_t> reply_chunk;  // the answer each reply ends in
  std::vector<std::vector<std::string>> events;
  std::size_t end_chunk = 0;  // the answer in which reading stops
};

// The stream as the port's line rules read it: "NNN" and a separator, "-" and
// "+" lines continuing a reply ("+" with a dot-ended data block), a status
// that changes inside a reply or a malformed line ending the connection.
Reading read_stream(const std::vector<std::string>& chunks) {
  Reading r;
  std::string stream;
  std::vector<std::size_t> chunk_end;
  for (const auto& c : chunks) {
    stream += c;
    chunk_end.push_back(stream.size());
  }
  const auto chunk_at = [&](std::size_t offset) {
    return static_cast<std::size_t>(std::upper_bound(chunk_end.begin(), chunk_end.end(), offset) - chunk_end.begin());
  };
  r.end_chunk = chunks.size();  // the peer's extra wait for one more command
  ControlReply current;
  bool in_data = false, first_data = false;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = stream.find('\n', at);
    if (nl == std::string::npos) return r;
    std::string line = stream.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_data) {
      if (line == ".") {
        in_data = false;
        continue;
      }
      std::string_view d = line;
      if (d.starts_with("..")) d.remove_prefix(1);
      if (!first_data) current.lines.back() += '\n';
      first_data = false;
      current.lines.back() += d;
      continue;
    }
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 4 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]) ||
        (line[3] != ' ' && line[3] != '-' && line[3] != '+')) {
      r.end_chunk = chunk_at(nl);
      return r;
    }
    const int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (current.status != 0 && current.status != status) {
      r.end_chunk = chunk_at(nl);
      return r;
    }
    current.status = status;
    current.lines.push_back(line.substr(4));
    if (line[3] == '+') {
      in_data = first_data = true;
    } else if (line[3] == ' ') {
      if (status / 100 == 6) {
        r.events.push_back(std::move(current.lines));
      } else {
        r.replies.push_back(std::move(current));
        r.reply_chunk.push_back(chunk_at(nl));
      }
      current = ControlReply{};
    }
  }
}

template <class F>
void run_with_peer(fuzzing::LoopbackPeer::Script script, F client) {
  asio::io_context io;
  fuzzing::LoopbackPeer peer(io, std::move(script));
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto control = co_await TorControl::connect(io.get_executor(), peer.endpoint());
        check(control.has_value());
        co_await client(**control);
        (*control)->close();
        done = true;
      },
      asio::detached);
  io.run();
  check(done);
}

void replies(std::string_view input) {
  const std::vector<std::string> chunks = chunks_of(input, 8);
  const Reading expected = read_stream(chunks);
  std::vector<std::expected<ControlReply, ControlError>> got;
  std::vector<std::vector<std::string>> events;
  bool lagged = false;
  // Replies complete before answer k.
  const auto done_before = [&](std::size_t k) {
    return static_cast<std::size_t>(
        std::count_if(expected.reply_chunk.begin(), expected.reply_chunk.end(), [k](std::size_t c) { return c < k; }));
  };
  run_with_peer(
      [&](tcp::socket& s) -> asio::awaitable<void> {
        std::string buffer, line;
        std::size_t commands = 0;
        for (std::size_t k = 0; k <= chunks.size(); ++k) {
          // Once the program holds a reply for every command it sent, it sends
          // the next command: wait for it, so that what follows is its answer.
          while (commands <= done_before(k)) {
            if (!co_await fuzzing::read_line(s, buffer, line)) co_return;
            check(line == "GETINFO version");
            ++commands;
          }
          if (k < chunks.size() && !co_await fuzzing::send_bytes(s, chunks[k])) co_return;
        }
        co_await fuzzing::finish(s);
      },
      [&](TorControl& control) -> asio::awaitable<void> {
        auto receiver = control.subscribe_events();
        for (std::size_t i = 0; i <= expected.replies.size(); ++i) {
          got.push_back(co_await control.command("GETINFO version"));
          if (!got.back()) break;
        }
        for (;;) {
          auto e = receiver.try_recv();
          if (!e) {
            lagged = e.error().kind == RecvError::Kind::lagged;
            if (!lagged) break;
            continue;
          }
          events.push_back(std::move(e->lines));
        }
      });

  // Every command up to one past the replies complete before the answer where
  // reading stops was sent before the port broke off, so its fate is fixed.
  const std::size_t fixed = done_before(expected.end_chunk);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool there = i < expected.replies.size();
    if (got[i]) {
      check(there);
      check(got[i]->status == expected.replies[i].status && got[i]->lines == expected.replies[i].lines);
      check(got[i]->ok() == (got[i]->status == 250));
    } else {
      check(got[i].error().text == kClosed);
      if (i <= fixed) check(!there);
    }
  }
  if (!lagged) check(events == expected.events);
}

void cookie(std::string_view input) {
  if (input.size() < 2) return;
  const std::uint8_t flags = static_cast<std::uint8_t>(input[0]);
  const std::size_t cookie_size = std::min<std::size_t>(static_cast<std::uint8_t>(input[1]), input.size() - 2);
  const std::string cookie_bytes(input.substr(2, cookie_size));
  const std::vector<std::string> answers = chunks_of(input.substr(2 + cookie_size), 3);
  const auto answer = [&](std::size_t i, std::string_view fallback) {
    return i < answers.size() ? answers[i] : std::string(fallback);
  };
  const bool prove = (flags & 1) != 0;

  static const std::filesystem::path folder = [] {
    auto p = std::filesystem::temp_directory_path() / ("qen-fuzz-cookie-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  const std::filesystem::path file = folder / "control_auth_cookie";
  if (flags & 2) {
    std::filesystem::remove(file);
  } else {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << cookie_bytes;
  }
  const ByteView cookie(reinterpret_cast<const std::uint8_t*>(cookie_bytes.data()), cookie_bytes.size());
  const auto as_bytes = [](std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };

  bool proof_sent = false, proof_right = false, peer_proved = false, info_ok = false, auth_ok = false;
  std::optional<std::expected<void, ControlError>> outcome;
  run_with_peer(
      [&](tcp::socket& s) -> asio::awaitable<void> {
        std::string buffer, line, sent;
        std::size_t commands = 0;
        // An answer that leaves the program's command without its reply is the
        // last: the program waits for the reply, and we end the connection.
        const auto answered = [&](std::string_view bytes) {
          sent += bytes;
          return read_stream({sent}).replies.size() >= commands;
        };
        if (!co_await fuzzing::read_line(s, buffer, line)) co_return;
        ++commands;
        check(line == "PROTOCOLINFO 1");
        const std::string info = answer(0, "250-AUTH METHODS=SAFECOOKIE\r\n250 OK\r\n");
        info_ok = [&] {
          // The first reply must be a 250 with an AUTH line offering SAFECOOKIE.
          auto read = read_stream({info});
          if (read.replies.empty() || read.replies[0].status != 250) return false;
          for (const auto& l : read.replies[0].lines) {
            if (!l.starts_with("AUTH ")) continue;
            const std::string methods = "," + control_keyword(l, "METHODS").value_or("") + ",";
            if (methods.find(",SAFECOOKIE,") != std::string::npos) return true;
          }
          return false;
        }();
        if (!co_await fuzzing::send_bytes(s, info)) co_return;
        if (!answered(info)) co_return co_await fuzzing::finish(s);
        if (!co_await fuzzing::read_line(s, buffer, line)) co_return;
        ++commands;
        constexpr std::string_view kChallenge = "AUTHCHALLENGE SAFECOOKIE ";
        check(line.starts_with(kChallenge));
        auto client_nonce = from_hex(line.substr(kChallenge.size()));
        check(client_nonce && client_nonce->size() == 32);
        const Bytes server_nonce(32, 0x5c);
        Bytes material(cookie.begin(), cookie.end());
        material.insert(material.end(), client_nonce->begin(), client_nonce->end());
        material.insert(material.end(), server_nonce.begin(), server_nonce.end());
        const auto server_hash =
            hmac_sha256(as_bytes("Tor safe cookie authentication server-to-controller hash"), material);
        const auto client_hash =
            hmac_sha256(as_bytes("Tor safe cookie authentication controller-to-server hash"), material);
        peer_proved = prove && cookie.size() == 32;
        const std::string challenge =
            prove ? "250 AUTHCHALLENGE SERVERHASH=" + to_hex_upper(server_hash.view()) +
                        " SERVERNONCE=" + to_hex_upper(server_nonce) + "\r\n"
                  : answer(1, "250 AUTHCHALLENGE SERVERHASH=00 SERVERNONCE=00\r\n");
        if (!co_await fuzzing::send_bytes(s, challenge)) co_return;
        if (!answered(challenge)) co_return co_await fuzzing::finish(s);
        if (co_await fuzzing::read_line(s, buffer, line)) {
          proof_sent = true;
          proof_right = line == "AUTHENTICATE " + to_hex_upper(client_hash.view());
          const std::string done = answer(2, "250 OK\r\n");
          auto read = read_stream({done});
          auth_ok = !read.replies.empty() && read.replies[0].status == 250;
          if (!co_await fuzzing::send_bytes(s, done)) co_return;
        }
        co_await fuzzing::finish(s);
      },
      [&](TorControl& control) -> asio::awaitable<void> { outcome = co_await control.authenticate_cookie(file); });

  check(outcome.has_value());
  if (proof_sent) check(peer_proved && proof_right && info_ok);
  check(outcome->has_value() == (proof_sent && auth_ok));
}

void keywords(std::string_view input) {
  // "KEY=VALUE" words out of any line, and quoted values read back.
  for (const auto& [key, value] : control_keywords(input)) {
    check(key.find(' ') == std::string::npos && key.find('=') == std::string::npos);
    (void)value;
  }
  const std::size_t half = input.size() / 2;
  const std::string a(input.substr(0, half)), b(input.substr(half));
  const std::string line = "250-X A=" + quote_control_string(a) + " B=" + quote_control_string(b) + " bare";
  const auto read = control_keywords(line);
  check(read.size() == 2 && read[0].first == "A" && read[0].second == a && read[1].first == "B" &&
        read[1].second == b);
  check(control_keyword(line, "B") == b);
}

void bootstrap(std::string_view input) {
  auto status = parse_bootstrap_status(input);
  if (!status) return;
  check(status->fraction >= 0 && status->fraction <= 1);
  const double percent = status->fraction * 100;
  check(std::abs(percent - std::round(percent)) < 1e-9);
  std::string_view rest = input;
  if (rest.starts_with("STATUS_CLIENT ")) rest.remove_prefix(14);
  if (status->blockage) check(rest.starts_with("WARN ") || rest.starts_with("ERR "));
}

void endpoint(std::string_view input) {
  if (auto e = parse_endpoint(input)) {
    check(e->port() != 0);
    const std::string text = "PORT=\"" + e->address().to_string() + ":" + std::to_string(e->port()) + "\"";
    if (e->address().is_v4()) check(parse_endpoint(text) == *e);
  }
  // What the program writes, whatever address and port.
  if (input.size() >= 6) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
    const asio::ip::address_v4 address({b(0), b(1), b(2), b(3)});
    const std::uint16_t port = static_cast<std::uint16_t>((b(4) << 8) | b(5));
    const auto read = parse_endpoint("PORT=" + address.to_string() + ":" + std::to_string(port) + "\n");
    check(read.has_value() == (port != 0));
    if (read) check(read->address() == asio::ip::address(address) && read->port() == port);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: replies(input); break;
    case 1: cookie(input); break;
    case 2: keywords(input); break;
    case 3: bootstrap(input); break;
    default: endpoint(input); break;
  }
  return 0;
}
