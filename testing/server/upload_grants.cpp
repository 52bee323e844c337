#include "server/upload_grants.hpp"

#include "server/request_fields.hpp"
#include "server/server_double.hpp"

#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/random.hpp"

namespace qen::testing {

namespace {

using corvane::Bytes;
using corvane::ByteView;
using json = nlohmann::json;

constexpr std::string_view kSignedLabel = "corvane-swarm-token-v1|";
Bytes json_bytes(const json& j) {
  const std::string text = j.dump();
  return Bytes(text.begin(), text.end());
}

json refusal_body(std::string_view error) { return json{{"ok", false}, {"error", error}}; }

std::string new_token() {
  std::array<std::uint8_t, 24> raw{};
  if (!corvane::os_random().fill(raw)) raw.fill(0x42);
  return "jwt." + corvane::to_hex_lower(raw);
}

}  // namespace

void UploadGrants::serve_in(ServerDoubleOptions& options) {
  auto self = shared_from_this();
  auto unanswered_before = std::move(options.unanswered);
  options.unanswered = [self, unanswered_before](std::uint16_t port, ByteView request) {
    if (port == kDoubleUploadGrantPort) {
      for (int left = self->faults_.unanswered.load(); left > 0; left = self->faults_.unanswered.load()) {
        if (self->faults_.unanswered.compare_exchange_weak(left, left - 1)) return true;
      }
      return false;
    }
    return unanswered_before && unanswered_before(port, request);
  };
  if (options.answer_later) {
    auto before = std::move(options.answer_later);
    options.answer_later = [self, before](std::uint16_t port, Bytes request) -> asio::awaitable<Bytes> {
      if (port == kDoubleUploadGrantPort) co_return self->answer(request).value_or(Bytes{});
      co_return co_await before(port, std::move(request));
    };
    return;
  }
  auto before = std::move(options.answer);
  options.answer = [self, before](std::uint16_t port, ByteView request) {
    if (port == kDoubleUploadGrantPort) return self->answer(request).value_or(Bytes{});
    return before ? before(port, request) : Bytes{'{', '"', 'o', 'k', '"', ':', 't', 'r', 'u', 'e', '}'};
  };
}

std::optional<Bytes> UploadGrants::answer(ByteView request) {
  json parsed = json::parse(request.begin(), request.end(), nullptr, false);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(parsed.is_discarded() ? json() : parsed);
    if (!scripted_.empty()) {
      json next = std::move(scripted_.front());
      scripted_.erase(scripted_.begin());
      return json_bytes(next);
    }
  }
  return json_bytes(judge(parsed));
}

json UploadGrants::judge(const json& request) {
  if (!request.is_object() || request.value("type", "") != "REQUEST_UPLOAD_TOKEN") return refusal_body("bad_request");
  auto key = hex_member(request, "recipient_pubkey", 32);
  auto signature = hex_member(request, "timestamp_sig", 64);
  auto ts = request.find("timestamp_ms");
  if (!key || !signature || ts == request.end() || !ts->is_number_unsigned()) return refusal_body("bad_request");
  const std::uint64_t timestamp = ts->get<std::uint64_t>();
  const std::string text = std::string(kSignedLabel) + std::to_string(timestamp);
  const ByteView signed_text(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!corvane::ed25519_verify(signed_text, *signature, *key)) return refusal_body("bad_signature");

  const std::int64_t server_now =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(corvane::now_ms()) + faults_.clock_ahead_ms.load());
  const std::int64_t apart = static_cast<std::int64_t>(timestamp) - server_now;
  if (apart > static_cast<std::int64_t>(options_.allowed_skew_ms) ||
      -apart > static_cast<std::int64_t>(options_.allowed_skew_ms)) {
    json skew = refusal_body("clock_skew");
    skew["server_time"] = server_now;
    return skew;
  }

  const std::string who = corvane::to_hex_lower(*key);
  std::string token;
  {
    std::lock_guard lock(mutex_);
    if (!used_timestamps_[who].insert(timestamp).second) return refusal_body("replay");
    if (granted_[who] >= options_.daily_grants) {
      json limited = refusal_body("rate_limit");
      limited["retry_after_ms"] = corvane::kDayMs;
      return limited;
    }
    ++granted_[who];
    ++grants_;
    token = new_token();
  }
  if (options_.on_grant) options_.on_grant(token);
  json granted{{"ok", true}, {"jwt", token}};
  if (!options_.gateway.empty()) granted["gateway"] = options_.gateway;
  return granted;
}

void UploadGrants::script(std::vector<json> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) scripted_.push_back(std::move(a));
}

std::vector<json> UploadGrants::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::uint32_t UploadGrants::grants() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

}  // namespace qen::testing
