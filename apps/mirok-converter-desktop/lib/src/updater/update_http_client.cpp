#include "mirok/desktop/update_http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "mirok/core/text.h"

namespace mirok::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The download bounds of one transfer: a stall (no byte for a while) and a crawl (too
// few bytes over a whole window). Either ends the transfer as a time-out.
struct BodyBounds {
  std::chrono::milliseconds stall;
  std::uint64_t min_bytes_per_second = 0;
  std::chrono::milliseconds window;
};

// One request of a GET; a redirect ends it and the client starts the next.
struct Transfer {
  CURL* curl = nullptr;
  std::optional<BodyBounds> bounds;
  Clock::time_point last_bytes = Clock::now();
  Clock::time_point window_start = Clock::now();
  std::uint64_t bytes = 0;
  std::uint64_t bytes_at_window_start = 0;
  bool too_slow = false;
  const UpdateHttpHandler* handler = nullptr;
  std::string url;
  std::optional<std::string> location;  // of the response whose headers are arriving
  std::optional<std::string> redirect_to;
  UpdateHttpOutcome outcome;

  // Called when the final response is known: at the end of its headers, or at the
  // first body byte or the end of a transfer that had no such moment.
  bool start_response() {
    if (outcome.response_arrived) return true;
    outcome.response_arrived = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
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

// A Location value made absolute against the URL that answered it; a value that cannot
// be resolved is handed on as it is, for the URL rule to refuse.
std::string resolve_reference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* resolved = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &resolved, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return reference;
  }
  std::string text(resolved);
  curl_free(resolved);
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_bytes = Clock::now();
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) t.location.reset();  // a new response begins
  constexpr std::string_view kLocation = "location:";
  if (line.size() > kLocation.size() &&
      core::equal_ignoring_ascii_case(line.substr(0, kLocation.size()), kLocation)) {
    t.location = std::string(core::trim_unicode_whitespace(line.substr(kLocation.size())));
  }
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim response
  if (status >= 300 && status < 400 && t.location && !t.location->empty()) {
    t.redirect_to = resolve_reference(t.url, *t.location);
    return 0;  // the redirect's own body is never read
  }
  return t.start_response() ? n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_bytes = Clock::now();
  t.bytes += n;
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
  const auto now = Clock::now();
  if (now - t.last_bytes > t.bounds->stall) {
    t.too_slow = true;
    return 1;
  }
  if (now - t.window_start >= t.bounds->window) {
    const auto window_ms = static_cast<std::uint64_t>(t.bounds->window.count());
    if ((t.bytes - t.bytes_at_window_start) * 1000 < t.bounds->min_bytes_per_second * window_ms) {
      t.too_slow = true;
      return 1;
    }
    t.window_start = now;
    t.bytes_at_window_start = t.bytes;
  }
  return 0;
}

// A redirect target as a failure names it: the server chose its bytes, so they are cut
// to a readable length and made valid text.
std::string shown_target(std::string_view target) {
  constexpr std::size_t kShownBytes = 256;
  if (target.size() <= kShownBytes) return core::utf8_lossy(target);
  return core::utf8_lossy(target.substr(0, kShownBytes)) + "…";
}

UpdateRequestFailure other_failure(std::string description) {
  return UpdateRequestFailure{UpdateRequestFailure::Kind::Other, std::move(description)};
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
  const auto deadline = Clock::now() + limits_.whole_request;
  std::string current = url.serialize();
  for (int redirects = 0;; ++redirects) {
    auto step = get_once(current, bound, deadline, handler);
    if (!step.redirect_to) return std::move(step.outcome);
    UpdateHttpOutcome outcome;
    outcome.final_url = current;
    if (redirects >= limits_.max_redirects) {
      outcome.failure = other_failure(fmt::format("too many redirects (more than {}) for url ({})",
                                                  limits_.max_redirects, current));
      return outcome;
    }
    auto next = require_https_update_url(*step.redirect_to);
    if (!next) {
      // The rule's own detail, without its code: the caller gives the text its code.
      std::string_view reason = next.error();
      if (const auto colon = reason.find(": "); colon != std::string_view::npos) {
        reason.remove_prefix(colon + 2);
      }
      outcome.failure =
          other_failure(fmt::format("redirect to ({}) refused: {} for url ({})",
                                    shown_target(*step.redirect_to), reason, current));
      return outcome;
    }
    current = next->serialize();
  }
}

UpdateHttpClient::Step UpdateHttpClient::get_once(const std::string& url, Bound bound,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const UpdateHttpHandler& handler) const {
  Transfer t;
  t.handler = &handler;
  t.url = url;
  t.outcome.final_url = url;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    t.outcome.failure = other_failure(fmt::format("cannot start a request for url ({})", t.url));
    return {std::move(t.outcome), std::nullopt};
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
  // Redirects are judged here, one request each, by the same rule as the first URL.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  if (bound == Bound::WholeRequest) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  } else {
    t.bounds =
        BodyBounds{limits_.body_stall, limits_.min_rate_bytes_per_second, limits_.min_rate_window};
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  if (t.redirect_to) return {std::move(t.outcome), std::move(t.redirect_to)};
  if (t.outcome.failure || t.outcome.stopped_by) return {std::move(t.outcome), std::nullopt};
  if (rc == CURLE_OPERATION_TIMEDOUT || t.too_slow) {
    t.outcome.failure =
        UpdateRequestFailure{UpdateRequestFailure::Kind::Timeout,
                             fmt::format("operation timed out for url ({})", t.url)};
  } else if (rc != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    t.outcome.failure =
        other_failure(fmt::format("{}: {} for url ({})", curl_easy_strerror(rc), detail, t.url));
  } else {
    t.start_response();  // a response without body bytes
  }
  return {std::move(t.outcome), std::nullopt};
}

UpdateResult<std::shared_ptr<UpdateHttpClient>> update_http_client() {
  static std::once_flag once;
  static std::optional<UpdateResult<std::shared_ptr<UpdateHttpClient>>> client;
  std::call_once(once, [] { client.emplace(UpdateHttpClient::create(UpdateHttpLimits{})); });
  return *client;
}

}  // namespace mirok::desktop
