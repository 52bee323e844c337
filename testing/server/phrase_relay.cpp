/*
 * Passes numbered messages between the two parties of a slot over HTTP. A POST stores a party's
 * message 1 or 2, and a GET returns the other party's message of the same number, waiting for it
 * up to a limit. answer parses the request, hands it to post or get, then applies the faults that
 * replace or delay the result. Slots, forgotten slots and counters share mutex_, which is released
 * before a coroutine suspends.
 */
#include "server/phrase_relay.hpp"

#include "server/server_double.hpp"

#include "corvane/async.hpp"
#include "corvane/base64.hpp"
#include "server/request_fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace qen::testing {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A held GET looks at its slot this often.
constexpr auto kWaitRecheck = 10ms;

std::string http(int status, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 204 ? "No Content"
                       : status == 404 ? "Not Found"
                       : status == 409 ? "Conflict"
                       : status == 429 ? "Too Many Requests"
                       : status == 503 ? "Service Unavailable"
                                       : "Bad Request";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!body.empty()) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// The whole text must be a number: "12" gives 12, while "", "12x", "-1" and a value too large for
// 64 bits give nullopt.
std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so a path starting with '/' has "" as its first part. The views point
// into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t to = s.find(at, from);
    out.push_back(s.substr(from, to - from));
    if (to == std::string_view::npos) return out;
    from = to + 1;
  }
}

}  // namespace

void PhraseRelay::serve_in(ServerDoubleOptions& options) {
  // Both earlier handlers are moved out and captured, so a service that should stay reachable on
  // other ports must be installed before this one.
  auto before = std::move(options.http_answer);
  auto before_later = std::move(options.http_answer_later);
  options.http_answer_later = [self = shared_from_this(), before, before_later](
                                  std::uint16_t port, std::string request) -> asio::awaitable<std::string> {
    if (port == kDoublePhraseRelayPort) co_return co_await self->answer(std::move(request));
    if (before_later) co_return co_await before_later(port, std::move(request));
    co_return before ? before(port, request)
                     : std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  };
}

// Locks mutex_ itself, so code already holding it must raise answered_ directly, as post and get
// do; calling this there would deadlock.
std::string PhraseRelay::counted(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  ++answered_[status];
  return http(status, body);
}

// Taking the request by value keeps it in the coroutine's frame, so the views cut from it stay
// valid across the co_awaits.
asio::awaitable<std::string> PhraseRelay::answer(std::string request) {
  std::string out;
  const std::size_t head_end = request.find("\r\n\r\n");
  const std::string_view line = std::string_view(request).substr(0, request.find("\r\n"));
  const auto words = split(line, ' ');
  if (head_end == std::string::npos || words.size() != 3 || words[2] != "HTTP/1.1") {
    out = counted(400, R"({"error":"bad request"})");
  } else {
    const std::string_view method = words[0];
    const std::string_view target = words[1];
    const std::string_view path = target.substr(0, target.find('?'));
    const auto parts = split(path, '/');  // "", "api", "phrase", slot[, party, n]
    const bool ours = parts.size() >= 4 && parts[0].empty() && parts[1] == "api" && parts[2] == "phrase" &&
                      is_lower_hex(parts[3], 64);
    if (!ours) {
      out = counted(404, R"({"error":"not found"})");
    } else if (method == "POST" && parts.size() == 4) {
      out = post(std::string(parts[3]), request.substr(head_end + 4));
    } else if (method == "GET" && parts.size() == 6 && is_lower_hex(parts[4], 32)) {
      const auto n = decimal(parts[5]);
      std::optional<std::uint64_t> wait;
      // The wait is required and must run to the end of the target: "?wait=500" gives 500, while a
      // missing or longer query is refused.
      if (auto q = target.find("?wait="); q != std::string_view::npos) wait = decimal(target.substr(q + 6));
      if (!n || (*n != 1 && *n != 2) || !wait) {
        out = counted(400, R"({"error":"bad request"})");
      } else {
        out = co_await get(std::string(parts[3]), std::string(parts[4]), static_cast<unsigned>(*n), *wait);
      }
    } else {
      out = counted(400, R"({"error":"bad request"})");
    }
  }
  // The faults replace what the relay would have answered, after it acted.
  if (faults_.garbage) out = "\x16\x03\x01 not an answer";
  // The exchange succeeds only if the counter is unchanged since the load, so two requests cannot
  // spend the same unit. A POST answered busy has still been stored, and both its statuses are
  // counted.
  if (std::uint32_t busy = faults_.busy_next.load(); busy > 0 && faults_.busy_next.compare_exchange_strong(busy, busy - 1))
    out = counted(faults_.busy_status.load(), R"({"error":"busy"})");
  if (auto delay = faults_.delay_ms.load(); delay > 0) co_await corvane::sleep_for(std::chrono::milliseconds(delay));
  co_return out;
}

std::string PhraseRelay::post(const std::string& slot_hex, const std::string& text) {
  const json body = json::parse(text, nullptr, false);
  auto member = [&](const char* key) { return body.is_object() && body.contains(key) ? body[key] : json(); };
  const json party = member("party"), n = member("n"), msg = member("msg");
  if (!party.is_string() || !is_lower_hex(party.get<std::string>(), 32) || !n.is_number_unsigned() ||
      (n.get<unsigned>() != 1 && n.get<unsigned>() != 2) || !msg.is_string() ||
      !corvane::decode_base64(msg.get<std::string>())) {
    return counted(400, R"({"error":"bad request"})");
  }
  const std::string who = party.get<std::string>();
  const unsigned number = n.get<unsigned>();
  {
    std::lock_guard lock(mutex_);
    // Checked before try_emplace, which would otherwise bring a forgotten slot back as a new one.
    if (gone_.contains(slot_hex)) {
      ++answered_[404];
      return http(404, R"({"error":"gone"})");
    }
    if (number == 1 && faults_.no_relay) {
      ++answered_[404];
      return http(404, R"({"error":"not found"})");
    }
    auto [it, fresh] = slots_.try_emplace(slot_hex);
    Slot& slot = it->second;
    // Two invented parties fill a new slot, so the real one posting now already gets 409.
    if (fresh && faults_.third_party) slot.parties = {std::string(32, 'e'), std::string(32, 'f')};
    // A known party may post again and replaces its message without taking a second place. After A
    // and B, a repeat from A passes and C gets 409.
    const bool known = std::find(slot.parties.begin(), slot.parties.end(), who) != slot.parties.end();
    if (!known && slot.parties.size() >= 2) {
      ++answered_[409];
      return http(409, R"({"error":"full"})");
    }
    if (!known) slot.parties.push_back(who);
    slot.messages[{who, number}] = msg.get<std::string>();
    ++posts_;
    ++answered_[200];
  }
  return http(200, R"({"ok":true})");
}

asio::awaitable<std::string> PhraseRelay::get(std::string slot_hex, std::string party, unsigned n,
                                              std::uint64_t wait_ms) {
  // A wait of 0 still gets one look at the slot before the 204.
  const auto until = corvane::SteadyClock::now() + std::chrono::milliseconds(std::min(wait_ms, options_.max_wait_ms));
  for (;;) {
    std::optional<std::string> found;
    {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(slot_hex);
      // The asker must have posted its own message n before it can fetch the other's. The slot is
      // looked up afresh each round because it may have been erased during the sleep, which ends a
      // held GET with 404.
      if (gone_.contains(slot_hex) || it == slots_.end() || !it->second.messages.contains({party, n})) {
        ++answered_[404];
        co_return http(404, R"({"error":"gone"})");
      }
      Slot& slot = it->second;
      if (faults_.echo) {
        found = slot.messages.at({party, n});
      } else {
        for (const auto& other : slot.parties) {
          if (other == party) continue;
          if (auto m = slot.messages.find({other, n}); m != slot.messages.end()) found = m->second;
        }
      }
      if (found) {
        if (n == 1) {
          slot.took_m1.insert(party);
          // Both have what they came for; a relay that forgets the slot now
          // leaves each side with an M2 nobody will fetch.
          if (faults_.gone_after_m1 && slot.took_m1.size() >= 2) {
            // Parties are kept as a set, so one side fetching twice does not trigger this. found
            // is a copy and outlives the erased slot; slot must not be used afterwards.
            gone_.insert(slot_hex);
            slots_.erase(it);
          }
        }
        // Flips the lowest bit of the last byte, 0x41 to 0x40 for example, so the message still
        // decodes but differs. The stored message is unchanged.
        if (n == 2 && faults_.corrupt_m2) {
          auto bytes = corvane::decode_base64(*found);
          if (bytes && !bytes->empty()) {
            bytes->back() ^= 0x01;
            found = corvane::encode_base64(*bytes);
          }
        }
        ++answered_[200];
        co_return http(200, json{{"msg", *found}}.dump());
      }
    }
    // With 25 ms left the sleeps are 10, 10 and 5 ms. The slot is examined before the deadline, so
    // a message arriving during the last sleep is still delivered.
    const auto left = until - corvane::SteadyClock::now();
    if (left <= corvane::SteadyClock::duration::zero()) break;
    co_await corvane::sleep_for(std::min<corvane::SteadyClock::duration>(left, kWaitRecheck));
  }
  co_return counted(204, "");
}

std::vector<std::string> PhraseRelay::parties(const std::string& slot_hex) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(slot_hex);
  return it == slots_.end() ? std::vector<std::string>{} : it->second.parties;
}

// Counts accepted POSTs, including those that replaced an earlier message.
std::size_t PhraseRelay::posts_stored() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::size_t PhraseRelay::answered(int status) const {
  std::lock_guard lock(mutex_);
  auto it = answered_.find(status);
  return it == answered_.end() ? 0 : it->second;
}

}  // namespace qen::testing
