/*
 * Moves files to and from a pinning service over HTTP with libcurl, and seals bytes with AES-GCM.
 * PinningService starts each transfer as a job on a blocking thread and waits for it in a
 * coroutine; the job owns copies or shared pointers of what it uses, since it may outlive the
 * waiting task. Uploads stream a multipart body from UploadBodyReader and end in a content id;
 * downloads go through write_chunk into a file with a byte limit. Each transfer gets its own
 * Request, while the shared HttpClient lets them reuse connections, DNS answers and TLS sessions.
 * When the waiting task goes away, a shared flag tells the transfer to stop.
 */
#include "qen/engine/engine/attachments/file_host.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvane/aes_gcm.hpp"
#include "corvane/async/runtime.hpp"
#include "corvane/fatal.hpp"
#include "corvane/release_settings.hpp"
#include "qen/engine/attachments/attachment.hpp"

namespace qen::engine {

// One lock per kind of data the share handle lends out.
struct HttpClient::Locks {
  // Indexed by libcurl's data kind, so CURL_LOCK_DATA_LAST gives a slot for each of them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> by_data;
};

namespace {

using corvane::Bytes;
using corvane::ByteView;

constexpr long kConnectTimeoutMs = 30'000;
// From sending until the body has been read, the whole streamed download included.
constexpr long kTotalTimeoutMs = 600'000;
constexpr std::string_view kNoUsableCid = "the upload answer had no usable content id";

// The access kind is ignored: shared and exclusive requests both take the mutex, so unlock_data
// needs no record of which it was.
void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  static_cast<HttpClient::Locks*>(locks)->by_data[data].lock();
}
void unlock_data(CURL*, curl_lock_data data, void* locks) { static_cast<HttpClient::Locks*>(locks)->by_data[data].unlock(); }

// The library's global set-up is not thread-safe and runs once per process.
bool library_ready() {
  // The result is kept, so a failed set-up is not tried again in this process.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool is_success(long status) noexcept { return status >= 200 && status <= 299; }

std::string status_text(std::string_view what, long status) {
  std::string out(what);
  out += " answered ";
  out += std::to_string(status);
  out += ' ';
  out += http_reason_phrase(status);
  return out;
}

// Set once the task waiting for a transfer is gone (cancelled, or dropped):
// the transfer then stops within about a second instead of holding a blocking
// thread until its time limit.
using Abandoned = std::shared_ptr<std::atomic<bool>>;

// Lives in the waiting task's frame, so leaving it in any way abandons the
// transfer; one that has already ended does not notice.
struct AbandonOnExit {
  // Shared with the job, so the flag is still valid for a transfer that runs on after the waiting
  // frame is gone.
  Abandoned flag = std::make_shared<std::atomic<bool>>(false);
  AbandonOnExit() = default;
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;
  // Relaxed order is enough, as the flag passes on no other data.
  ~AbandonOnExit() { flag->store(true, std::memory_order_relaxed); }
};

// The client calls this at least once a second while a transfer runs, also
// when no byte moves; non-zero stops the transfer.
int stop_if_abandoned(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

// One easy handle with the client's settings; the caller adds the request.
class Request {
 public:
  Request(const HttpClient& client, const std::string& ca_bundle, const std::string& url, Abandoned abandoned)
      : handle_(curl_easy_init()), abandoned_(std::move(abandoned)) {
    if (!handle_) corvane::fatal("HTTP client");
    error_[0] = '\0';
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    // Borrows the client's share, so the client must outlive this request.
    curl_easy_setopt(handle_, CURLOPT_SHARE, client.share());
    // Keeps libcurl from using signals for timeouts, which is not workable with transfers on
    // several threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_.data());
    // With no bundle given, libcurl's default certificates apply.
    if (!ca_bundle.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_bundle.c_str());
    // Progress calls are off by default; without this line stop_if_abandoned would not run.
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, stop_if_abandoned);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, abandoned_.get());
    add_header("Accept: */*");
  }
  ~Request() {
    // Libcurl does not copy the header list, so it is freed here, after the transfer, and not in
    // perform.
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  CURL* handle() noexcept { return handle_; }
  void add_header(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

  // None once the exchange ended with an answer; else the client's text.
  std::optional<std::string> perform() {
    // Set here because the list may still change until now; add headers before calling this.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    const CURLcode code = curl_easy_perform(handle_);
    // An answer such as 404 also counts as a finished exchange, so callers must look at status()
    // as well. Redirects are not followed and arrive as their 3xx status.
    if (code == CURLE_OK) return std::nullopt;
    return error_[0] != '\0' ? std::string(error_.data()) : std::string(curl_easy_strerror(code));
  }
  long status() {
    // Stays 0 when no answer was received.
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* handle_;
  Abandoned abandoned_;
  curl_slist* headers_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_{};
};

// If `failure` is set the exchange did not finish, and status and body must not be relied on.
struct PostAnswer {
  long status = 0;
  std::string body;
  std::optional<std::string> failure;
};

// Must report the full count, since libcurl treats a smaller one as a write error.
std::size_t collect_text(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Returning 0 tells libcurl the body has ended.
std::size_t read_body(char* out, std::size_t size, std::size_t count, void* reader) {
  return static_cast<UploadBodyReader*>(reader)->read({reinterpret_cast<std::uint8_t*>(out), size * count});
}

// The client rewinds when it must send the body again on a new connection.
int seek_body(void* reader, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<UploadBodyReader*>(reader)->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                           : CURL_SEEKFUNC_FAIL;
}

PostAnswer post_upload(const HttpClient& client, const std::string& ca_bundle, const std::string& url,
                       const std::string& token, ByteView file, Abandoned abandoned) {
  Request request(client, ca_bundle, url, std::move(abandoned));
  request.add_header("Authorization: Bearer " + token);
  request.add_header("Content-Type: multipart/form-data; boundary=" + std::string(kUploadBoundary));
  // Reads from the caller's bytes without copying them, so `file` must stay valid until perform
  // returns.
  UploadBodyReader body(file);
  PostAnswer answer;
  CURL* h = request.handle();
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The length is known in advance, so it is declared to the server; it must equal what the reader
  // delivers.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_text);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  answer.failure = request.perform();
  answer.status = request.status();
  return answer;
}

}  // namespace

// Accepts an object whose "IpfsHash" is a string that passes is_content_id. Broken JSON gives the
// parser's message, and the other failures share one text.
std::expected<std::string, FileError> read_pin_answer(const std::string& body) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(FileError::storage(e.what()));
  }
  if (!parsed.is_object()) return std::unexpected(FileError::storage(std::string(kNoUsableCid)));
  auto it = parsed.find("IpfsHash");
  // The string test must come first, because get_ref throws on another type.
  if (it == parsed.end() || !it->is_string() || !is_content_id(it->get_ref<const std::string&>()))
    return std::unexpected(FileError::storage(std::string(kNoUsableCid)));
  return it->get<std::string>();
}

namespace {

// The download's state inside the client's callbacks: the file is made only
// once a body of an acceptable declared length begins to arrive.
struct Sink {
  Request* request = nullptr;
  const std::filesystem::path* destination = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t total = 0;
  std::FILE* file = nullptr;
  std::optional<FileError> failure;
  // Stays true after the file is closed, unlike `file`. Without it a finished download would look
  // like an empty one and be opened again with "wb", which cuts it to nothing.
  bool file_made = false;

  bool open_file() {
    file = std::fopen(destination->c_str(), "wb");
    file_made = file != nullptr;
    if (file) return true;
    failure = FileError::storage(std::string("cannot write the file: ") + std::strerror(errno));
    return false;
  }
  // False when the declared length is already too long.
  bool length_fits() {
    curl_off_t declared = -1;
    curl_easy_getinfo(request->handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // Libcurl gives -1 when the server declared no length; write_chunk's running count is then
    // what enforces the limit.
    return declared < 0 || static_cast<std::uint64_t>(declared) <= max_bytes;
  }
};

// Returning less than `n` makes libcurl stop the transfer. The reason is left in sink.failure,
// which download_to prefers over libcurl's general write error.
std::size_t write_chunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (!sink.file) {
    // A refusal's body is read and dropped: the status decides.
    if (!is_success(sink.request->status())) return n;
    if (!sink.length_fits()) {
      sink.failure = FileError::bad_file();
      return 0;
    }
    if (!sink.open_file()) return 0;
  }
  // Checked before writing, so the file does not grow past the limit: with 1,000 bytes written and
  // a limit of 1,016, a chunk of 20 is refused. The second test catches a sum that wraps.
  if (sink.total + n > sink.max_bytes || sink.total + n < sink.total) {
    sink.failure = FileError::bad_file();
    return 0;
  }
  sink.total += n;
  if (std::fwrite(data, 1, n, sink.file) != n) {
    sink.failure = FileError::storage(std::string("cannot write the file: ") + std::strerror(errno));
    return 0;
  }
  return n;
}

// Writes to `destination` and gives the byte count. A failure can leave a partial file there, and
// removing it is up to the caller.
std::expected<std::uint64_t, FileError> download_to(const HttpClient& client, const std::string& ca_bundle,
                                                    const std::string& url, std::uint64_t max_bytes,
                                                    const std::filesystem::path& destination, Abandoned abandoned) {
  Request request(client, ca_bundle, url, std::move(abandoned));
  Sink sink;
  sink.request = &request;
  sink.destination = &destination;
  sink.max_bytes = max_bytes;
  curl_easy_setopt(request.handle(), CURLOPT_WRITEFUNCTION, write_chunk);
  curl_easy_setopt(request.handle(), CURLOPT_WRITEDATA, &sink);
  const auto failed = request.perform();
  const long status = request.status();
  // Does nothing when no file is open. The close result matters because buffered data may reach
  // the disk only then, so a full disk can show up here.
  auto close_file = [&]() -> bool {
    if (!sink.file) return true;
    const bool closed = std::fclose(sink.file) == 0;
    sink.file = nullptr;
    return closed;
  };
  // errno is saved at once, before later calls can change it.
  const int close_errno = close_file() ? 0 : errno;
  // Most exact cause first: a refusal by write_chunk also makes perform fail, and would otherwise
  // be reported as a plain transfer error.
  if (sink.failure) return std::unexpected(*sink.failure);
  if (failed) return std::unexpected(FileError::storage(*failed));
  // A missing file gets its own text instead of the general status line.
  if (status == 404) return std::unexpected(FileError::storage(std::string(kFileGoneText)));
  if (!is_success(status)) return std::unexpected(FileError::storage(status_text("download", status)));
  if (close_errno != 0)
    return std::unexpected(FileError::storage(std::string("cannot write the file: ") + std::strerror(close_errno)));
  // An empty body still leaves the (empty) file the caller asked for.
  if (!sink.file_made) {
    if (!sink.open_file()) return std::unexpected(*sink.failure);
    if (!close_file())
      return std::unexpected(FileError::storage(std::string("cannot write the file: ") + std::strerror(errno)));
  }
  return sink.total;
}

asio::awaitable<void> timer_wait(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

HttpClient::HttpClient() : locks_(std::make_unique<Locks>()) {
  CURLSH* share = library_ready() ? curl_share_init() : nullptr;
  if (!share) corvane::fatal("HTTP client");
  // The lock functions and their user data are set before any data kind is shared, so nothing is
  // lent out without a lock.
  const bool set = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_data) == CURLSHE_OK &&
                   curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_data) == CURLSHE_OK &&
                   curl_share_setopt(share, CURLSHOPT_USERDATA, locks_.get()) == CURLSHE_OK &&
                   curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                   curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                   curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!set) {
    curl_share_cleanup(share);
    corvane::fatal("HTTP client");
  }
  share_ = share;
}

// Runs before the locks_ member is destroyed, so the share can still use its locks. Jobs hold the
// client through a shared pointer, which keeps it from ending under a running transfer.
HttpClient::~HttpClient() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

// Trailing slashes are cut from api_base because the upload path starts with one. gateway_base is
// left alone and the content id is put straight after it, so it must bring its own separator.
PinningService::PinningService(PinningSettings settings, std::shared_ptr<HttpClient> client)
    : settings_(std::move(settings)), client_(std::move(client)) {
  while (!settings_.api_base.empty() && settings_.api_base.back() == '/') settings_.api_base.pop_back();
}

// Sends the file and gives the content id from the answer. Only a 401 is tried again, up to
// kUploadUnauthorizedRetries times after the first attempt; transport failures and other statuses
// end the upload.
asio::awaitable<std::expected<std::string, FileError>> PinningService::start_pin_upload(std::string token,
                                                                                        corvane::Bytes bytes) {
  // Shared with each request's job, which a cancelled caller does not wait for;
  // the same file is sent again as it is after a 401.
  auto file = std::make_shared<const Bytes>(std::move(bytes));
  const std::string url = settings_.api_base + "/pinning/pinFileToIPFS";
  // Stands outside the loop, so one flag covers all attempts and the waits between them.
  const AbandonOnExit abandon;
  for (std::uint32_t retries = 0;; ++retries) {
    // Captures by value, with the file behind a shared pointer, so that the job refers to nothing
    // in this frame.
    auto send = [client = client_, ca = settings_.ca_bundle, url, token, file, flag = abandon.flag] {
      return post_upload(*client, ca, url, token, *file, flag);
    };
    PostAnswer answer = co_await corvane::spawn_blocking(std::move(send));
    if (answer.failure) co_return std::unexpected(FileError::storage(std::move(*answer.failure)));
    if (answer.status == 401 && retries < kUploadUnauthorizedRetries) {
      // A wait given in the settings replaces the real timer.
      if (settings_.retry_wait) {
        co_await settings_.retry_wait(kUploadUnauthorizedWait);
      } else {
        co_await timer_wait(kUploadUnauthorizedWait);
      }
      continue;
    }
    if (is_success(answer.status)) co_return read_pin_answer(answer.body);
    co_return std::unexpected(FileError::storage(status_text("upload", answer.status)));
  }
}

asio::awaitable<std::expected<std::uint64_t, FileError>> PinningService::start_gateway_download(
    std::string cid, std::uint64_t max_bytes, std::filesystem::path destination) {
  // Checked before the id becomes part of a URL, so text that is not a content id does not reach
  // the gateway.
  if (!is_content_id(cid)) co_return std::unexpected(FileError::bad_file());
  const AbandonOnExit abandon;
  auto fetch = [client = client_, ca = settings_.ca_bundle, url = settings_.gateway_base + cid, max_bytes,
                destination = std::move(destination), flag = abandon.flag] {
    return download_to(*client, ca, url, max_bytes, destination, flag);
  };
  // Awaited here and not handed on, so `abandon` lives until the transfer has ended.
  co_return co_await corvane::spawn_blocking(std::move(fetch));
}

namespace {

// Everything before the file and after it.
const std::string& body_head() {
  // The file name is fixed, so the real one is not sent. The blank line at the end separates the
  // part's headers from the file bytes.
  static const std::string head = "--" + std::string(kUploadBoundary) +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"qen_file\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n";
  return head;
}
const std::string& body_tail() {
  static const std::string tail = "\r\n--" + std::string(kUploadBoundary) + "--\r\n";
  return tail;
}

// Copies what of `piece`, which starts at `start` of the body, lies at and
// after `offset`, as far as `out` has room; how many bytes.
std::size_t copy_from(ByteView piece, std::uint64_t start, std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  // Nothing to copy when the offset lies before the piece or past its end. For an 80-byte piece
  // starting at 100, offset 150 leaves the last 30 bytes.
  if (offset < start || offset - start >= piece.size()) return 0;
  const ByteView rest = piece.subspan(static_cast<std::size_t>(offset - start));
  const std::size_t n = std::min(rest.size(), out.size());
  std::copy_n(rest.begin(), n, out.begin());
  return n;
}

}  // namespace

// Must agree with what read delivers in total, since this is the length declared for the upload.
std::uint64_t UploadBodyReader::size() const noexcept {
  return body_head().size() + static_cast<std::uint64_t>(file_.size()) + body_tail().size();
}

// Treats head, file and tail as one run of bytes without joining them in memory. With lengths 10,
// 5 and 4 and room for 12, the first call gives 10 + 2, the second 3 + 4, and the third 0.
std::size_t UploadBodyReader::read(std::span<std::uint8_t> out) noexcept {
  const ByteView pieces[] = {corvane::as_byte_view(body_head()), file_, corvane::as_byte_view(body_tail())};
  std::size_t filled = 0;
  std::uint64_t start = 0;
  for (ByteView piece : pieces) {
    const std::size_t n = copy_from(piece, start, offset_, out.subspan(filled));
    filled += n;
    // Moved on inside the loop, so a piece that is used up leaves the offset exactly at the start
    // of the next one.
    offset_ += n;
    start += piece.size();
  }
  return filled;
}

bool UploadBodyReader::seek(std::uint64_t offset) noexcept {
  // The end itself is allowed; the next read then gives 0.
  if (offset > size()) return false;
  offset_ = offset;
  return true;
}

// Supplies the wording for status_text, as in "upload answered 503 Service Unavailable". A status
// not in the list gives an empty phrase, and the number still appears.
std::string_view http_reason_phrase(long status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Takes the addresses and certificates from the release settings. The empty last member means no
// replacement wait, so retries use the real timer.
std::shared_ptr<PinningService> open_pinning_service() {
  return std::make_shared<PinningService>(
      PinningSettings{std::string(corvane::release::kPinningApiBase), std::string(corvane::release::kPinningGatewayBase),
                      std::string(corvane::release::kPinningCaBundle), {}},
      std::make_shared<HttpClient>());
}

// The counterpart of open_fetched_file. The caller must not use the same nonce twice with one key,
// which would break AES-GCM's protection.
std::optional<Bytes> seal_aes_gcm(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                  ByteView plaintext) {
  auto cipher = corvane::AesGcm256::create(key);
  if (!cipher) return std::nullopt;
  // The tag adds to the length, so an empty plaintext still gives kAesGcmTagBytes of output.
  Bytes out(plaintext.size() + corvane::kAesGcmTagBytes);
  corvane::AesGcmNonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  if (!cipher->seal(n, {}, plaintext, out)) return std::nullopt;
  return out;
}

}  // namespace qen::engine
