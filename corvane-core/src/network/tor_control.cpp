#include "corvane/network/tor_control.hpp"

#include "corvane/async/mutex.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/crypto.hpp"
#include "corvane/random.hpp"
#include "corvane/secret.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

namespace corvane::network {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
// A full relay list (GETINFO ns/all) is a few megabytes.
constexpr std::size_t kMaxReply = 32 * 1024 * 1024;
constexpr std::size_t kEventCapacity = 256;
constexpr std::string_view kClosedText = "the control connection is closed";

constexpr std::string_view kServerHashKey = "Tor safe cookie authentication server-to-controller hash";
constexpr std::string_view kClientHashKey = "Tor safe cookie authentication controller-to-server hash";

std::string reply_text(const ControlReply& r) {
  std::string text = std::to_string(r.status);
  if (!r.lines.empty()) {
    text += ' ';
    text += r.lines.front();
  }
  return text;
}

}  // namespace

std::string quote_control_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::vector<std::pair<std::string, std::string>> control_keywords(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '=') ++i;
    std::string key(line.substr(start, i - start));
    if (i >= line.size() || line[i] != '=') continue;  // a bare word
    ++i;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        char c = line[i++];
        if (c == '\\' && i < line.size()) {
          char e = line[i++];
          c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        }
        value += c;
      }
      if (i < line.size()) ++i;  // the closing quote
    } else {
      std::size_t vstart = i;
      while (i < line.size() && line[i] != ' ') ++i;
      value = std::string(line.substr(vstart, i - vstart));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<std::string> control_keyword(std::string_view line, std::string_view key) {
  for (auto& [k, v] : control_keywords(line))
    if (k == key) return v;
  return std::nullopt;
}

struct TorControl::State : std::enable_shared_from_this<TorControl::State> {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), socket(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::socket socket;
  AsyncMutex command_lock{"tor control command"};
  Notify reply_ready;

  std::mutex mutex;
  bool is_closed = false;
  std::uint64_t issued = 0;    // sequence number of the last command sent
  std::uint64_t answered = 0;  // replies read so far
  std::map<std::uint64_t, ControlReply> replies;
  std::set<std::uint64_t> abandoned;
  std::unique_ptr<Broadcast<ControlEvent>> events = std::make_unique<Broadcast<ControlEvent>>(kEventCapacity);

  void shut() {
    std::unique_ptr<Broadcast<ControlEvent>> gone;
    {
      std::lock_guard lock(mutex);
      if (is_closed) return;
      is_closed = true;
      gone = std::move(events);
    }
    gone.reset();  // receivers see the channel closed
    reply_ready.notify_one();
    asio::post(strand, [self = shared_from_this()] {
      std::error_code ignored;
      self->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->socket.close(ignored);
    });
  }

  void deliver(ControlReply reply) {
    if (reply.status / 100 == 6) {
      std::lock_guard lock(mutex);
      if (events) events->send(ControlEvent{std::move(reply.lines)});
      return;
    }
    {
      std::lock_guard lock(mutex);
      std::uint64_t seq = ++answered;
      if (abandoned.erase(seq) == 0) replies.emplace(seq, std::move(reply));
    }
    reply_ready.notify_one();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<State> self) {
    std::string buffer;
    ControlReply current;
    std::size_t current_size = 0;
    bool in_data = false;
    bool first_data_line = false;
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await asio::async_read_until(self->socket, asio::dynamic_buffer(buffer, kMaxLine), "\n",
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      current_size += line.size() + 1;
      if (current_size > kMaxReply) break;

      if (in_data) {
        if (line == ".") {
          in_data = false;
          continue;
        }
        std::string_view data = line;
        if (data.starts_with("..")) data.remove_prefix(1);
        std::string& target = current.lines.back();
        if (!first_data_line) target += '\n';
        first_data_line = false;
        target += data;
        continue;
      }
      if (line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
        break;
      int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      char sep = line[3];
      if (sep != ' ' && sep != '-' && sep != '+') break;
      if (current.status != 0 && current.status != status) break;
      current.status = status;
      current.lines.push_back(line.substr(4));
      if (sep == '+') {
        in_data = true;
        first_data_line = true;
      } else if (sep == ' ') {
        self->deliver(std::move(current));
        current = ControlReply{};
        current_size = 0;
      }
    }
    self->shut();
  }

  static asio::awaitable<std::error_code> write_line(std::shared_ptr<State> self, std::string bytes) {
    std::error_code ec;
    co_await asio::async_write(self->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
};

asio::awaitable<std::expected<std::shared_ptr<TorControl>, ControlError>> TorControl::connect(
    asio::any_io_executor ex, asio::ip::tcp::endpoint endpoint) {
  auto state = std::make_shared<State>(ex);
  std::error_code ec;
  co_await state->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ControlError{"control port: " + ec.message()});
  asio::co_spawn(state->strand, State::read_loop(state), asio::detached);
  co_return std::shared_ptr<TorControl>(new TorControl(state));
}

TorControl::~TorControl() { state_->shut(); }

bool TorControl::closed() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->is_closed;
}

void TorControl::close() { state_->shut(); }

Broadcast<ControlEvent>::Receiver TorControl::subscribe_events() {
  std::lock_guard lock(state_->mutex);
  if (state_->events) return state_->events->subscribe();
  // A channel that is closed from the start.
  Broadcast<ControlEvent> gone(1);
  return gone.subscribe();
}

asio::awaitable<std::expected<ControlReply, ControlError>> TorControl::command(std::string line) {
  if (line.find_first_of("\r\n") != std::string::npos)
    co_return std::unexpected(ControlError{"a control command cannot hold a line break"});
  std::shared_ptr<State> state = state_;
  AsyncMutex::Guard guard = co_await state->command_lock.lock();
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(state->mutex);
    if (state->is_closed) co_return std::unexpected(ControlError{std::string(kClosedText)});
    seq = ++state->issued;
  }
  // Whatever happens from here, the reply to `seq` must not reach the next
  // command: if we leave without taking it, the reader drops it.
  struct Claim {
    State* s;
    std::uint64_t seq;
    bool taken = false;
    ~Claim() {
      if (taken) return;
      std::lock_guard lock(s->mutex);
      if (s->replies.erase(seq) == 0 && seq > s->answered) s->abandoned.insert(seq);
    }
  } claim{state.get(), seq};

  line += "\r\n";
  asio::awaitable<std::error_code> write = State::write_line(state, std::move(line));
  std::error_code ec = co_await asio::co_spawn(state->strand, std::move(write), asio::use_awaitable);
  if (ec) {
    // A command cut in the middle leaves the stream unreadable.
    state->shut();
    co_return std::unexpected(ControlError{"control port: " + ec.message()});
  }
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      auto it = state->replies.find(seq);
      if (it != state->replies.end()) {
        ControlReply reply = std::move(it->second);
        state->replies.erase(it);
        claim.taken = true;
        co_return reply;
      }
      if (state->is_closed) co_return std::unexpected(ControlError{std::string(kClosedText)});
    }
    co_await state->reply_ready.notified();
  }
}

asio::awaitable<std::expected<void, ControlError>> TorControl::authenticate_cookie(std::filesystem::path cookie_file) {
  auto info = co_await command("PROTOCOLINFO 1");
  if (!info) co_return std::unexpected(info.error());
  if (!info->ok()) co_return std::unexpected(ControlError{"PROTOCOLINFO: " + reply_text(*info)});
  bool safe_cookie = false;
  for (const std::string& l : info->lines) {
    if (!l.starts_with("AUTH ")) continue;
    std::string methods = control_keyword(l, "METHODS").value_or("");
    std::size_t pos = 0;
    while (pos <= methods.size()) {
      std::size_t comma = methods.find(',', pos);
      if (comma == std::string::npos) comma = methods.size();
      if (methods.compare(pos, comma - pos, "SAFECOOKIE") == 0) safe_cookie = true;
      pos = comma + 1;
    }
  }
  if (!safe_cookie) co_return std::unexpected(ControlError{"the control port offers no cookie authentication"});

  SecretBytes cookie;
  {
    std::ifstream in(cookie_file, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) co_return std::unexpected(ControlError{"the control cookie cannot be read"});
    cookie = SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    secure_wipe(raw.data(), raw.size());
  }
  if (cookie.size() != 32) co_return std::unexpected(ControlError{"the control cookie cannot be read"});

  std::array<std::uint8_t, 32> client_nonce{};
  if (auto r = os_random().fill(client_nonce); !r) co_return std::unexpected(ControlError{"random: " + r.error()});
  auto challenge = co_await command("AUTHCHALLENGE SAFECOOKIE " + to_hex_upper(client_nonce));
  if (!challenge) co_return std::unexpected(challenge.error());
  if (!challenge->ok() || challenge->lines.empty())
    co_return std::unexpected(ControlError{"AUTHCHALLENGE: " + reply_text(*challenge)});
  auto server_hash = from_hex(control_keyword(challenge->lines[0], "SERVERHASH").value_or(""));
  auto server_nonce = from_hex(control_keyword(challenge->lines[0], "SERVERNONCE").value_or(""));
  if (!server_hash || !server_nonce || server_hash->size() != 32)
    co_return std::unexpected(ControlError{"AUTHCHALLENGE: an unreadable answer"});

  Bytes material(cookie.view().begin(), cookie.view().end());
  material.insert(material.end(), client_nonce.begin(), client_nonce.end());
  material.insert(material.end(), server_nonce->begin(), server_nonce->end());
  SecretArray<32> expected_server = hmac_sha256(as_byte_view(kServerHashKey), material);
  SecretArray<32> client_hash = hmac_sha256(as_byte_view(kClientHashKey), material);
  secure_wipe(material.data(), material.size());
  if (!bytes_equal_ct(expected_server.view(), *server_hash))
    co_return std::unexpected(ControlError{"the control port does not know our cookie"});

  auto auth = co_await command("AUTHENTICATE " + to_hex_upper(client_hash.view()));
  if (!auth) co_return std::unexpected(auth.error());
  if (!auth->ok()) co_return std::unexpected(ControlError{"AUTHENTICATE: " + reply_text(*auth)});
  co_return std::expected<void, ControlError>{};
}

namespace {

asio::awaitable<std::expected<void, ControlError>> expect_ok(std::expected<ControlReply, ControlError> reply,
                                                              std::string_view what) {
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok()) co_return std::unexpected(ControlError{std::string(what) + ": " + reply_text(*reply)});
  co_return std::expected<void, ControlError>{};
}

}  // namespace

asio::awaitable<std::expected<void, ControlError>> TorControl::set_conf(std::vector<ConfSetting> settings) {
  std::string line = "SETCONF";
  for (const ConfSetting& s : settings) {
    bool plain_key = !s.key.empty() && s.key.find_first_not_of(
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                                           std::string::npos;
    if (!plain_key) co_return std::unexpected(ControlError{"SETCONF: not an option name"});
    line += ' ';
    line += s.key;
    if (s.value) {
      line += '=';
      line += quote_control_string(*s.value);
    }
  }
  auto reply = co_await command(std::move(line));
  co_return co_await expect_ok(std::move(reply), "SETCONF");
}

asio::awaitable<std::expected<std::string, ControlError>> TorControl::get_info(std::string key) {
  if (key.find_first_of(" \"") != std::string::npos) co_return std::unexpected(ControlError{"GETINFO: not a key"});
  auto reply = co_await command("GETINFO " + key);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok()) co_return std::unexpected(ControlError{"GETINFO: " + reply_text(*reply)});
  std::string prefix = key + "=";
  for (std::string& l : reply->lines)
    if (l.starts_with(prefix)) co_return l.substr(prefix.size());
  co_return std::unexpected(ControlError{"GETINFO: no value for " + key});
}

asio::awaitable<std::expected<void, ControlError>> TorControl::set_events(std::vector<std::string> names) {
  std::string line = "SETEVENTS";
  for (const std::string& n : names) {
    if (n.empty() || n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos)
      co_return std::unexpected(ControlError{"SETEVENTS: not an event name"});
    line += ' ';
    line += n;
  }
  auto reply = co_await command(std::move(line));
  co_return co_await expect_ok(std::move(reply), "SETEVENTS");
}

asio::awaitable<std::expected<void, ControlError>> TorControl::signal(std::string name) {
  if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
    co_return std::unexpected(ControlError{"SIGNAL: not a signal name"});
  auto reply = co_await command("SIGNAL " + name);
  co_return co_await expect_ok(std::move(reply), "SIGNAL");
}

asio::awaitable<std::expected<void, ControlError>> TorControl::take_ownership() {
  auto reply = co_await command("TAKEOWNERSHIP");
  co_return co_await expect_ok(std::move(reply), "TAKEOWNERSHIP");
}

}  // namespace corvane::network
