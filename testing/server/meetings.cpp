/*
 * Answers the meeting service's HTTP requests from memory: it creates calls, issues tickets,
 * queues presence signals for the host and records what the host sends to guests. Requests arrive
 * through the handler that serve_in installs; answer picks the endpoint, and generate or with_call
 * checks the JSON and signature before touching the call table. Follow-up requests must come from
 * the key that created the call, with rising timestamps. Tests fill and read the same table
 * through the remaining methods, under the same mutex_.
 */
#include "server/meetings.hpp"

#include "server/request_fields.hpp"
#include "server/server_double.hpp"

#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"

#include <nlohmann/json.hpp>

namespace qen::testing {

namespace {

using corvane::Bytes;
using corvane::ByteView;
using nlohmann::json;

constexpr std::uint64_t kTicketLifetimeS = 3'600;
// Guest slots, numbered 1 to 8; index 0 is the host. Together they make the 9 members that
// generate insists on.
constexpr std::size_t kSlots = 8;

std::string http_json(int status, const json& body) {
  const std::string text = body.dump();
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 403 ? "Forbidden" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

std::string refusal_answer(int status, const std::string& error) {
  return http_json(status, {{"ok", false}, {"error", error}});
}

bool signed_by(const json& body, const std::string& text, const Bytes& key) {
  auto signature = hex_member(body, "signature", 64);
  return signature && corvane::ed25519_verify(corvane::as_byte_view(text), *signature, key);
}

// Strict about the JSON type: 5 is taken, while -1, 5.0 and "5" give nullopt just as a missing key
// does.
std::optional<std::uint64_t> unsigned_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

void MeetingDouble::serve_in(ServerDoubleOptions& options) {
  // The handler found here is kept for the other ports, so services can be stacked. Capturing self
  // keeps this object alive as long as the new handler; shared_from_this needs the shared_ptr
  // ownership that create sets up.
  auto before = std::move(options.http_answer);
  options.http_answer = [self = shared_from_this(), before](std::uint16_t port, std::string_view request) {
    if (port == kDoubleMeetingPort) return self->answer(request);
    return before ? before(port, request)
                  : std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  };
}

std::string MeetingDouble::answer(std::string_view request) {
  const std::size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos || !request.starts_with("POST ")) return refusal_answer(400, "bad request");
  // The checks above guarantee a CRLF and the 5 characters "POST ", so the subtraction cannot
  // wrap. "POST /api/group/signal-poll HTTP/1.1" gives "/api/group/signal-poll"; a query string
  // would stay in the path and end in 404.
  const std::string_view line = request.substr(5, request.find("\r\n") - 5);
  const std::string path(line.substr(0, line.find(' ')));
  const std::string body(request.substr(head_end + 4));
  if (path == "/api/group/generate-v2") return generate(body);
  if (path == "/api/group/sfu-ticket" || path == "/api/group/signal-poll" || path == "/api/group/signal-send")
    return with_call(path, body);
  return refusal_answer(404, "no such endpoint");
}

std::string MeetingDouble::generate(const std::string& text) {
  if (faults_.no_v2) return refusal_answer(404, "not found");
  const json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return refusal_answer(400, "bad json");
  auto key = hex_member(body, "signer_pubkey", 32);
  auto timestamp = unsigned_member(body, "timestamp_ms");
  auto video = body.find("video");
  auto sfu = body.find("sfu");
  auto verifiers = body.find("claim_verifiers");
  // Wrong types fail here along with wrong values: a missing max_members is an empty optional,
  // unequal to 9, and a `sfu` that is no string equals neither word. The get calls below rely on
  // this.
  if (!key || !timestamp || video == body.end() || !video->is_boolean() || sfu == body.end() ||
      !(*sfu == "open" || *sfu == "ticket") || unsigned_member(body, "max_members") != 9u ||
      verifiers == body.end() || !verifiers->is_array() || verifiers->size() != kSlots)
    return refusal_answer(400, "bad request");
  // Raw bytes for the digest, original texts for claim_verifiers. List order matters, since the
  // signature covers the SHA-256 of the 8 x 32 = 256 joined bytes.
  Bytes joined;
  std::vector<std::string> kept;
  for (const auto& v : *verifiers) {
    if (!v.is_string()) return refusal_answer(400, "bad verifier");
    auto bytes = corvane::decode_base64(v.get<std::string>(), corvane::kBase64UrlUnpadded);
    if (!bytes || bytes->size() != 32) return refusal_answer(400, "bad verifier");
    joined.insert(joined.end(), bytes->begin(), bytes->end());
    kept.push_back(v.get<std::string>());
  }
  const std::string asked = sfu->get<std::string>();
  // With video and open admission at 1700000000000 the text starts
  // "corvane-group-link-generate-v2|1700000000000|9|1|open|". It holds the admission asked for,
  // not the one granted, so force_tickets does not break the signature check.
  const std::string creation = "corvane-group-link-generate-v2|" + std::to_string(*timestamp) + "|9|" +
                               (video->get<bool>() ? "1" : "0") + "|" + asked + "|" +
                               corvane::encode_base64url(corvane::sha256_digest(joined));
  if (!signed_by(body, creation, *key)) return refusal_answer(403, "bad signature");

  const bool tickets = asked == "ticket" || faults_.force_tickets;
  std::string token;
  {
    // Hashing a counter makes tokens distinct within one object and the same from run to run.
    // order_ keeps the creation order, which calls_, sorted by token, loses.
    std::lock_guard lock(mutex_);
    token = corvane::encode_base64url(
        corvane::sha256_digest(corvane::as_byte_view("double-call-" + std::to_string(++tokens_made_))));
    Call call;
    call.creator = corvane::to_hex_lower(*key);
    call.ticket_admission = tickets;
    call.verifiers = std::move(kept);
    calls_[token] = std::move(call);
    order_.push_back(token);
  }
  json answer = {{"ok", true},
                 {"group_token", token},
                 {"g", 2},
                 {"sfu", tickets ? "ticket" : "open"},
                 {"onion_url_base", "http://" + std::string(kDoubleOnion) + ".onion/group/"},
                 {"fv2", true},
                 {"sfu_tickets", json::array()}};
  if (tickets && !faults_.no_host_ticket)
    answer["sfu_tickets"].push_back({{"idx", 0}, {"ticket", ticket_for(token, 0)}});
  return http_json(200, answer);
}

std::string MeetingDouble::with_call(const std::string& path, const std::string& text) {
  const json body = json::parse(text, nullptr, false);
  if (!body.is_object() || !body.contains("auth") || !body["auth"].is_object())
    return refusal_answer(400, "bad request");
  const json& auth = body["auth"];
  auto token_it = auth.find("group_token");
  auto key = hex_member(auth, "signer_pubkey", 32);
  auto timestamp = unsigned_member(auth, "timestamp_ms");
  if (token_it == auth.end() || !token_it->is_string() || !key || !timestamp) return refusal_answer(400, "bad auth");
  const std::string token = token_it->get<std::string>();
  // The label is part of the signed text, so a signature made for a poll does not verify for a
  // send. The last branch means signal-send, as answer lets three paths in.
  const std::string label = path == "/api/group/sfu-ticket"    ? "corvane-group-sfu-ticket-v1"
                            : path == "/api/group/signal-poll" ? "corvane-group-signal-poll-v1"
                                                               : "corvane-group-signal-send-v1";
  if (!signed_by(auth, label + "|" + token + "|" + std::to_string(*timestamp), *key))
    return refusal_answer(403, "bad signature");

  // Held until the method returns, because c refers into calls_. Helpers called below must not
  // lock mutex_, which is not recursive.
  std::lock_guard lock(mutex_);
  auto call = calls_.find(token);
  if (call == calls_.end()) return refusal_answer(404, "unknown call");
  Call& c = call->second;
  if (corvane::to_hex_lower(*key) != c.creator) return refusal_answer(403, "not the host");
  // The timestamp is used up before the endpoint checks its own fields, so a retry after "bad idx"
  // or a failed poll needs a higher one. With 100 taken, 100 is refused and 101 passes.
  if (*timestamp <= c.last_timestamp) return refusal_answer(403, "replayed");
  c.last_timestamp = *timestamp;

  if (path == "/api/group/sfu-ticket") {
    auto idx = body.find("idx");
    if (idx == body.end() || !idx->is_array()) return refusal_answer(400, "bad idx");
    json tickets = json::array();
    for (const auto& n : *idx) {
      // One bad index refuses the whole list. The range check comes before the narrowing to 32
      // bits, and no_tickets does not skip it.
      if (!n.is_number_unsigned() || n.get<std::uint64_t>() > kSlots) return refusal_answer(400, "bad idx");
      if (!faults_.no_tickets) tickets.push_back({{"idx", n}, {"ticket", ticket_for(token, n.get<std::uint32_t>())}});
    }
    return http_json(200, {{"ok", true}, {"tickets", tickets}});
  }
  if (path == "/api/group/signal-poll") {
    ++c.polls;
    if (faults_.polls_fail) return refusal_answer(503, "busy");
    const std::uint64_t ack = faults_.ignore_ack ? 0 : unsigned_member(body, "ack").value_or(0);
    json messages = json::array();
    std::uint64_t first = 0;
    // Signals stay queued after an answer; `ack` merely skips them. With 1, 2 and 3 queued and ack
    // 1, the answer holds 2 and 3 with first_seq 2. An empty list has first_seq 0.
    for (const auto& s : c.signals) {
      if (s.seq <= ack && !faults_.ignore_ack) continue;
      if (messages.empty()) first = s.seq;
      messages.push_back({{"type", "presence"}, {"idx", s.idx}, {"event", s.event}});
    }
    return http_json(200, {{"ok", true}, {"messages", messages}, {"first_seq", first}, {"waited_ms", 0},
                      {"session_ended", c.ended}});
  }
  auto envelope = body.find("envelope");
  if (envelope == body.end() || !envelope->is_object()) return refusal_answer(400, "bad envelope");
  // A hangup is not recorded as a delivery. The call stays in the table, so later polls are still
  // answered, with session_ended true.
  if ((*envelope)["type"] == "hangup") {
    c.ended = true;
    return http_json(200, {{"ok", true}});
  }
  auto to = envelope->find("to_idx");
  auto ciphertext = envelope->find("ciphertext");
  if ((*envelope)["type"] != "envelope" || to == envelope->end() || !to->is_number_unsigned() ||
      ciphertext == envelope->end() || !ciphertext->is_string())
    return refusal_answer(400, "bad envelope");
  c.deliveries.push_back(GuestDelivery{to->get<std::uint32_t>(), ciphertext->get<std::string>()});
  return http_json(200, {{"ok", true}});
}

// Takes no lock, so with_call can use it while holding mutex_. At 1700000000 seconds the ticket is
// "1700003600." plus 64 hex digits; the same token, index and second give the same ticket.
std::string MeetingDouble::ticket_for(const std::string& token, std::uint32_t idx) const {
  const std::uint64_t expiry = corvane::now_ms() / 1'000 + kTicketLifetimeS;
  const std::string seed = token + "|" + std::to_string(idx) + "|" + std::to_string(expiry);
  return std::to_string(expiry) + "." + corvane::to_hex_lower(corvane::sha256_digest(corvane::as_byte_view(seed)));
}

std::vector<std::string> MeetingDouble::tokens() const {
  std::lock_guard lock(mutex_);
  return order_;
}

void MeetingDouble::guest_presence(const std::string& token, std::uint32_t idx, const std::string& event) {
  std::lock_guard lock(mutex_);
  auto call = calls_.find(token);
  if (call == calls_.end()) return;
  call->second.signals.push_back(Signal{call->second.next_seq++, idx, event});
}

// Signals already queued keep their numbers. After seq 10 the next two are 10 and 11; a number at
// or below the host's `ack` is withheld from its polls.
void MeetingDouble::number_next_signal(const std::string& token, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  if (auto call = calls_.find(token); call != calls_.end()) call->second.next_seq = seq;
}

std::size_t MeetingDouble::polls(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto call = calls_.find(token);
  return call == calls_.end() ? 0 : call->second.polls;
}

void MeetingDouble::end_session(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (auto call = calls_.find(token); call != calls_.end()) call->second.ended = true;
}

bool MeetingDouble::session_ended(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto call = calls_.find(token);
  return call != calls_.end() && call->second.ended;
}

std::vector<GuestDelivery> MeetingDouble::deliveries(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto call = calls_.find(token);
  return call == calls_.end() ? std::vector<GuestDelivery>{} : call->second.deliveries;
}

// The base64url texts as the creator sent them, not the decoded bytes.
std::vector<std::string> MeetingDouble::claim_verifiers(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto call = calls_.find(token);
  return call == calls_.end() ? std::vector<std::string>{} : call->second.verifiers;
}

}  // namespace qen::testing
