/*
 * Runs a small HTTPS server on loopback that stores uploaded files under a content id and hands
 * them back. `start` makes a fresh authority, loads its server certificate, listens, and launches
 * an acceptor thread, which gives each connection a worker thread. A worker loops over
 * `read_request` and `answer` until the client leaves or an answer clears `keep_open`. Workers and
 * the test's own calls meet in `State`, where one mutex guards the stored files, tokens and
 * counters, while fault switches are atomics read during each answer. The destructor unblocks
 * every thread before joining it.
 */
#include "server/pinning.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qen::testing {

namespace {

using corvane::Bytes;
using corvane::ByteView;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("pinning double: " + what); }

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// `issuer` supplies what issuer-derived values need, and a self-signed certificate passes itself.
// `value` is OpenSSL's configuration text, such as "critical,CA:TRUE".
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) fail("certificate extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_EXTENSION_free(ext);
}

// Fills in what both certificates share. The caller still has to set the issuer name, add
// extensions and sign, with signing last because the signature covers everything before it.
Cert new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting the validity an hour in the past keeps a slightly slow clock from rejecting a
  // certificate made a moment ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text has to be copied out before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted, so `start` can read it back
  // without a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// High nibble first, two digits a byte: 0xa7 becomes "a7".
std::string hex_of(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

struct HttpRequest {
  std::string head;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  Bytes body;
};

std::string lower(std::string s) {
  // Taking the character as unsigned char matters: std::tolower is undefined for negative values
  // other than EOF, which a plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

TestAuthority make_test_authority(const std::filesystem::path& folder) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) fail("key generation");

  Cert ca = new_certificate(ca_key.get(), "Qen test authority", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The identifier is a hash of the public key. It must be on the authority before the server
  // certificate is built, since the "keyid" extension below copies it from there.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the authority");

  Cert server = new_certificate(server_key.get(), "127.0.0.1", 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Clients that connect to an IP address match it against an IP entry here; a DNS entry with the
  // same text would not do.
  add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the server certificate");

  TestAuthority out;
  out.ca_file = folder / "ca.pem";
  std::ofstream(out.ca_file) << pem_of(ca.get());
  out.server_certificate = pem_of(server.get());
  out.server_key = pem_of(server_key.get());
  return out;
}

// Everything above the mutex except the fault switches is set up before the acceptor thread
// starts, and after that only read until shutdown. The members below the mutex are touched by
// several threads and need it held. Threads use a raw pointer to this object, so it has to outlive
// them all; the double's destructor joins them before letting go of it.
struct PinningDouble::State {
  TestAuthority authority;
  SSL_CTX* tls = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  PinningFaults faults;
  std::thread acceptor;

  mutable std::mutex mutex;
  bool stopping = false;
  std::set<int> connections;
  std::vector<std::thread> workers;
  std::set<std::string> tokens;
  std::map<std::string, Bytes> files;
  std::vector<PinnedUpload> uploads;
  std::size_t upload_requests = 0;
  std::size_t download_requests = 0;
  std::size_t stalled = 0;

  ~State() {
    if (tls) SSL_CTX_free(tls);
  }

  void accept_loop();
  void serve(int fd);
  std::optional<HttpRequest> read_request(SSL* ssl, std::string& buffer);
  void answer(SSL* ssl, const HttpRequest& request, bool& keep_open);
  void answer_upload(SSL* ssl, const HttpRequest& request);
  void answer_download(SSL* ssl, const HttpRequest& request, bool& keep_open);
  std::string pin(ByteView bytes);
  void stall_until_hang_up(SSL* ssl);
};

namespace {

bool write_all(SSL* ssl, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // SSL_write takes an int length, so large bodies go out in pieces of at most 1 MiB: 2.5 MiB
    // takes three calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    const int wrote = SSL_write(ssl, p, chunk);
    if (wrote <= 0) return false;
    p += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
  return true;
}

bool write_text(SSL* ssl, const std::string& text) { return write_all(ssl, text.data(), text.size()); }

// The declared length is taken from `body`, so the client can tell where the answer ends and reuse
// the connection for its next request.
void write_simple(SSL* ssl, int status, std::string_view reason, const std::string& body) {
  write_text(ssl, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
}

}  // namespace

// The id is "bafy" plus the 64 hex digits of the SHA-256, so equal bytes get the same id and
// pinning them again leaves one entry. It takes the mutex itself, which is not recursive: callers
// must not hold it.
std::string PinningDouble::State::pin(ByteView bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string cid = "bafy" + hex_of(digest, sizeof digest);
  std::lock_guard lock(mutex);
  files[cid] = Bytes(bytes.begin(), bytes.end());
  return cid;
}

// Returns once the client closes the connection (or the double stops).
void PinningDouble::State::stall_until_hang_up(SSL* ssl) {
  {
    std::lock_guard lock(mutex);
    ++stalled;
  }
  char byte;
  // Anything the client still sends is dropped. The read ends when the client closes, or when the
  // destructor shuts the socket down, so a stalled worker can still be joined.
  while (SSL_read(ssl, &byte, 1) > 0) {
  }
  std::lock_guard lock(mutex);
  --stalled;
}

void PinningDouble::State::accept_loop() {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex);
    // The destructor sets `stopping` and shuts down the listed connections under this same mutex.
    // A connection accepted around that moment is therefore either already listed and shut down
    // there, or closed here; none is left with a worker that blocks forever.
    if (stopping) {
      ::close(fd);
      return;
    }
    connections.insert(fd);
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

// Runs on the connection's own thread. A failed handshake skips straight to the cleanup.
void PinningDouble::State::serve(int fd) {
  SSL* ssl = SSL_new(tls);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // Lives as long as the connection, because a read may bring in bytes of the following request,
    // which `read_request` leaves here for its next call.
    std::string buffer;
    bool keep_open = true;
    while (keep_open) {
      auto request = read_request(ssl, buffer);
      if (!request) break;
      answer(ssl, *request, keep_open);
    }
    // Sends the TLS close notice, so a body without a declared length ends in an orderly close.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard lock(mutex);
  // The descriptor leaves the set before it is closed, both under the lock. Otherwise the system
  // could reuse the number for a new connection while the old entry stood, and the destructor
  // could shut down the wrong socket.
  connections.erase(fd);
  ::close(fd);
}

// Returns nothing when the client closes or the connection fails before a whole request has
// arrived, which ends the loop in `serve`.
std::optional<HttpRequest> PinningDouble::State::read_request(SSL* ssl, std::string& buffer) {
  char chunk[16384];
  auto more = [&]() {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  // The search covers the whole buffer after each read, so a blank line split between two reads is
  // still found.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::nullopt;
  }
  HttpRequest r;
  // The 4 keeps the blank line in the head; `PinnedUpload` later exposes this text unchanged.
  r.head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  const std::size_t line_end = r.head.find("\r\n");
  const std::string line = r.head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  r.method = line.substr(0, sp1);
  r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The last pass meets the empty line that ends the head: it has no colon, is skipped, and `at`
  // reaches the end. A header given twice keeps its last value.
  for (std::size_t at = line_end + 2; at < r.head.size();) {
    const std::size_t next = r.head.find("\r\n", at);
    const std::string h = r.head.substr(at, next - at);
    at = next + 2;
    const std::size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string value = h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[lower(h.substr(0, colon))] = value;
  }
  // Stays 0 when the header is absent or does not start with a number, since from_chars leaves its
  // target untouched on failure.
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
  }
  // A client that sends this header may hold its body back until the interim answer arrives, so
  // that answer has to go out before the body is awaited.
  if (auto it = r.headers.find("expect"); it != r.headers.end() && lower(it->second) == "100-continue") {
    if (!write_text(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  while (buffer.size() < length) {
    if (!more()) return std::nullopt;
  }
  r.body.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  // Removes just this body. With a length of 10 and 25 bytes buffered, 15 stay for the next
  // request.
  buffer.erase(0, length);
  return r;
}

// Only a download may clear `keep_open`; after an upload or a 404 the connection waits for another
// request.
void PinningDouble::State::answer(SSL* ssl, const HttpRequest& request, bool& keep_open) {
  if (request.method == "POST" && request.path == "/pinning/pinFileToIPFS") return answer_upload(ssl, request);
  if (request.method == "GET" && request.path.starts_with("/ipfs/")) return answer_download(ssl, request, keep_open);
  write_simple(ssl, 404, "Not Found", "{\"error\":\"no such endpoint\"}");
}

void PinningDouble::State::answer_upload(SSL* ssl, const HttpRequest& request) {
  {
    std::lock_guard lock(mutex);
    // Counted before any refusal, so `upload_requests` can exceed the number of entries in
    // `uploads`.
    ++upload_requests;
  }
  // Fault answers come before the token check, so they apply whatever the client sent. Set to 2,
  // the switch refuses two uploads one after the other and lets the third go on to the checks
  // below.
  if (faults.unauthorized.load() > 0) {
    faults.unauthorized.fetch_sub(1);
    return write_simple(ssl, 401, "Unauthorized", "{\"error\":\"token not accepted\"}");
  }
  if (faults.stall_uploads) return stall_until_hang_up(ssl);
  if (const int status = faults.upload_status.load(); status != 0) {
    return write_simple(ssl, status, "Refused", "{\"error\":\"refused by the test\"}");
  }
  const auto auth = request.headers.find("authorization");
  bool known = false;
  if (auth != request.headers.end() && auth->second.starts_with("Bearer ")) {
    std::lock_guard lock(mutex);
    // The 7 skips "Bearer ", leaving the bare token as `accept_token` stored it.
    known = tokens.contains(auth->second.substr(7));
  }
  if (!known) return write_simple(ssl, 401, "Unauthorized", "{\"error\":\"token not accepted\"}");

  // The one part a client sends, taken apart strictly.
  const auto type = request.headers.find("content-type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (type == request.headers.end() || !type->second.starts_with(prefix))
    return write_simple(ssl, 400, "Bad Request", "{\"error\":\"not multipart\"}");
  const std::string boundary = type->second.substr(prefix.size());
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"qen_file\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const Bytes& body = request.body;
  // The size test comes first, because the two comparisons would otherwise read outside a short
  // body. With the boundary "X", `head` is 113 bytes and `tail` is 9, so a body of 222 bytes holds
  // a file of 100; one of 122 holds an empty file, which is accepted.
  if (body.size() < head.size() + tail.size() || !std::equal(head.begin(), head.end(), body.begin()) ||
      !std::equal(tail.begin(), tail.end(), body.end() - static_cast<std::ptrdiff_t>(tail.size())))
    return write_simple(ssl, 400, "Bad Request", "{\"error\":\"bad multipart body\"}");
  const ByteView file(body.data() + head.size(), body.size() - head.size() - tail.size());
  const std::string cid = pin(file);
  {
    // A separate lock, taken only after `pin` has released its own. Just the accepted uploads are
    // recorded.
    std::lock_guard lock(mutex);
    uploads.push_back({request.head, request.body});
  }
  write_simple(ssl, 200, "OK",
               "{\"IpfsHash\":\"" + cid + "\",\"PinSize\":" + std::to_string(file.size()) +
                   ",\"Timestamp\":\"2026-01-01T00:00:00Z\"}");
}

void PinningDouble::State::answer_download(SSL* ssl, const HttpRequest& request, bool& keep_open) {
  // The 6 drops "/ipfs/", which `answer` has already matched.
  const std::string cid = request.path.substr(6);
  Bytes file;
  {
    std::lock_guard lock(mutex);
    ++download_requests;
    auto it = files.find(cid);
    if (it == files.end()) return write_simple(ssl, 404, "Not Found", "{\"error\":\"not pinned\"}");
    // Copied so that the slow sending below runs without the lock, and so that `expire` cannot
    // pull the bytes away midway.
    file = it->second;
  }
  // The filler is added to the copy, never to the stored file, and before the length is declared:
  // 100 bytes with `oversize_by` at 10 go out as a body of 110.
  file.resize(file.size() + faults.oversize_by.load(), 0x5a);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  std::size_t send = file.size();
  if (faults.no_length) {
    head += "Connection: close\r\n";
    // Without a length the close is the only mark of the body's end, so the connection cannot be
    // kept.
    keep_open = false;
  } else {
    head += "Content-Length: " + std::to_string(file.size()) + "\r\n";
  }
  // Only `send` shrinks; the declared length stays. A file of 100 bytes with `cut_after` at 40
  // promises 100, delivers 40 and closes.
  if (const std::int64_t cut = faults.cut_after.load(); cut >= 0) {
    send = std::min<std::size_t>(send, static_cast<std::size_t>(cut));
    keep_open = false;
  }
  const std::int64_t stall = faults.stall_after.load();
  // If both limits are set the smaller one decides how much is sent, and the stall still happens
  // before the close.
  if (stall >= 0) send = std::min<std::size_t>(send, static_cast<std::size_t>(stall));
  head += "\r\n";
  if (!write_text(ssl, head)) return;
  if (!write_all(ssl, file.data(), send)) return;
  if (stall >= 0) {
    keep_open = false;
    stall_until_hang_up(ssl);
  }
}

// Throws when the authority or its certificate cannot be set up; returns null only when the socket
// cannot be opened, bound or put to listening.
std::unique_ptr<PinningDouble> PinningDouble::start(const std::filesystem::path& folder) {
  // A client that hangs up mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_shared<State>();
  state->authority = make_test_authority(folder);
  state->tls = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(state->authority.server_certificate.data(),
                                  static_cast<int>(state->authority.server_certificate.size()));
  BIO* key_bio =
      BIO_new_mem_buf(state->authority.server_key.data(), static_cast<int>(state->authority.server_key.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool loaded = cert && key && SSL_CTX_use_certificate(state->tls, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(state->tls, key) == 1;
  // The context holds its own references to the certificate and key, so these are released whether
  // or not loading worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!loaded) fail("loading the server certificate");

  state->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the system picks a free one; getsockname then writes
  // the real port into the same struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (state->listener < 0 || ::bind(state->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listener, 64) != 0 ||
      ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (state->listener >= 0) ::close(state->listener);
    return nullptr;
  }
  state->port = ntohs(addr.sin_port);
  // Started last, once the context, listener and port are in place, because a client may connect
  // at once.
  state->acceptor = std::thread([s = state.get()] { s->accept_loop(); });
  return std::unique_ptr<PinningDouble>(new PinningDouble(std::move(state)));
}

// The order matters: mark as stopping and shut down open connections, wake and join the acceptor,
// then collect and join the workers. After the acceptor has ended no worker can be added, so the
// swapped list is complete.
PinningDouble::~PinningDouble() {
  State& s = *state_;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(s.listener, SHUT_RDWR);
  s.acceptor.join();
  ::close(s.listener);
  {
    std::lock_guard lock(s.mutex);
    workers.swap(s.workers);
  }
  // Joined without the lock, since each worker needs it to remove its connection before it can
  // finish.
  for (auto& w : workers) w.join();
}

std::string PinningDouble::api_base() const { return "https://127.0.0.1:" + std::to_string(state_->port); }
std::string PinningDouble::gateway_base() const { return api_base() + "/ipfs/"; }
const std::filesystem::path& PinningDouble::ca_bundle() const { return state_->authority.ca_file; }

void PinningDouble::accept_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.insert(token);
}

// The reference is valid only while the double lives. Switches may be flipped during a request,
// which sees the value at the moment it reads each one.
PinningFaults& PinningDouble::faults() { return state_->faults; }

std::string PinningDouble::pin(ByteView bytes) { return state_->pin(bytes); }

std::optional<Bytes> PinningDouble::pinned(const std::string& cid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->files.find(cid);
  if (it == state_->files.end()) return std::nullopt;
  return it->second;
}

// Later downloads of this id get 404 until the same bytes are pinned again. The entry in `uploads`
// stays, and an unknown id changes nothing.
void PinningDouble::expire(const std::string& cid) {
  std::lock_guard lock(state_->mutex);
  state_->files.erase(cid);
}

// Returns a copy, so the caller can look through it while workers go on adding.
std::vector<PinnedUpload> PinningDouble::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

std::size_t PinningDouble::upload_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->upload_requests;
}

std::size_t PinningDouble::download_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->download_requests;
}

// A connection counts from its acceptance, before the handshake, until its worker has cleaned up,
// so the number can lag briefly behind a client's close.
std::size_t PinningDouble::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::size_t PinningDouble::stalled() const {
  std::lock_guard lock(state_->mutex);
  return state_->stalled;
}

}  // namespace qen::testing
