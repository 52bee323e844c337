/*
 * Sets up libcurl once per process and gives each HTTP client a share handle for connections, DNS
 * answers and TLS sessions. The pinning service is opened on top of such a client with the
 * release's base addresses. A share that cannot be set up is reported through corvane::fatal.
 */
#include "qen/engine/engine/file_host.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "corvane/fatal.hpp"
#include "corvane/release_settings.hpp"

namespace qen::engine {

// One lock per kind of data the share handle lends out.
struct HttpClient::Locks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> by_data;
};

namespace {

void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  // The access kind is ignored, so shared readers exclude each other as well; the unlock callback
  // is not told the kind and needs no record of it.
  static_cast<HttpClient::Locks*>(locks)->by_data[data].lock();
}
void unlock_data(CURL*, curl_lock_data data, void* locks) { static_cast<HttpClient::Locks*>(locks)->by_data[data].unlock(); }

// The library's global set-up is not thread-safe and runs once per process.
bool library_ready() {
  // A function-local static is initialised once even when threads race here, and a failed set-up
  // is remembered, not tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

HttpClient::HttpClient() : locks_(std::make_unique<Locks>()) {
  CURLSH* share = library_ready() ? curl_share_init() : nullptr;
  if (!share) corvane::fatal("HTTP client");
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

// The body runs before the members are destroyed, so the mutexes still exist if the clean-up calls
// the lock callbacks.
HttpClient::~HttpClient() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

PinningService::PinningService(std::string_view api_base, std::string_view gateway_base,
                               std::shared_ptr<HttpClient> client)
    : api_base_(api_base), gateway_base_(gateway_base), client_(std::move(client)) {
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
}

std::shared_ptr<PinningService> open_pinning_service() {
  return std::make_shared<PinningService>(corvane::release::kPinningApiBase, corvane::release::kPinningGatewayBase,
                                          std::make_shared<HttpClient>());
}

}  // namespace qen::engine
