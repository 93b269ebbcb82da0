#include "mirok/desktop/update_http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace mirok::desktop {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* curl = nullptr;
  // A body stall: no bytes for this long ends the transfer as a time-out.
  std::optional<std::chrono::milliseconds> stall_limit;
  Clock::time_point last_bytes = Clock::now();
  bool stalled = false;
  const UpdateHttpHandler* handler = nullptr;
  std::string url;
  UpdateHttpOutcome outcome;

  // Called when the final response is known: at the end of its headers, or at the
  // first body byte or the end of a transfer that had no such moment.
  bool start_response() {
    if (outcome.response_arrived) return true;
    outcome.response_arrived = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
      outcome.failure =
          UpdateRequestFailure{UpdateRequestFailure::Kind::Status,
                               fmt::format("HTTP status {} for url ({})", status, url)};
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> declared;
    if (length >= 0) declared = static_cast<std::uint64_t>(length);
    if (handler->on_response) {
      if (auto stop = handler->on_response(status, declared)) {
        outcome.stopped_by = std::move(stop);
        return false;
      }
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_bytes = Clock::now();
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim response
  char* location = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_URL, &location);
  if (status >= 300 && status < 400 && location != nullptr) return n;  // followed
  return t.start_response() ? n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_bytes = Clock::now();
  if (!t.start_response()) return 0;
  if (t.handler->on_body) {
    if (auto stop = t.handler->on_body(std::string_view(data, n))) {
      t.outcome.stopped_by = std::move(stop);
      return 0;
    }
  }
  return n;
}

// Called about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stall_limit && Clock::now() - t.last_bytes > *t.stall_limit) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

UpdateResult<std::shared_ptr<UpdateHttpClient>> UpdateHttpClient::create(UpdateHttpLimits limits) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return fmt::format("UPDATE.CLIENT_INIT: {}", curl_easy_strerror(init));
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::string("UPDATE.CLIENT_INIT: the transfer library has no TLS support");
  }
  return std::shared_ptr<UpdateHttpClient>(new UpdateHttpClient(limits));
}

UpdateHttpOutcome UpdateHttpClient::get(const ParsedUrl& url, Bound bound,
                                        const UpdateHttpHandler& handler) const {
  Transfer t;
  t.handler = &handler;
  t.url = url.serialize();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    t.outcome.failure =
        UpdateRequestFailure{UpdateRequestFailure::Kind::Other,
                             fmt::format("cannot start a request for url ({})", t.url)};
    return t.outcome;
  }
  t.curl = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A redirect must not lead a checked https request to plain http.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  if (bound == Bound::WholeRequest) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.whole_request.count()));
  } else {
    t.stall_limit = limits_.body_stall;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  if (t.outcome.failure || t.outcome.stopped_by) return t.outcome;
  if (rc == CURLE_OPERATION_TIMEDOUT || t.stalled) {
    t.outcome.failure =
        UpdateRequestFailure{UpdateRequestFailure::Kind::Timeout,
                             fmt::format("operation timed out for url ({})", t.url)};
  } else if (rc != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    t.outcome.failure = UpdateRequestFailure{
        UpdateRequestFailure::Kind::Other,
        fmt::format("{}: {} for url ({})", curl_easy_strerror(rc), detail, t.url)};
  } else {
    t.start_response();  // a response without body bytes
  }
  return t.outcome;
}

UpdateResult<std::shared_ptr<UpdateHttpClient>> update_http_client() {
  static std::once_flag once;
  static std::optional<UpdateResult<std::shared_ptr<UpdateHttpClient>>> client;
  std::call_once(once, [] { client.emplace(UpdateHttpClient::create(UpdateHttpLimits{})); });
  return *client;
}

}  // namespace mirok::desktop
