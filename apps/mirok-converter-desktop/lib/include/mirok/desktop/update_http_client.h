// The one HTTP client of the updater: HTTP/1.1 over TLS 1.2 or 1.3 with certificate and
// host checks always on, proxies from the environment, a connect limit, and either a
// limit on the whole request (the manifest) or limits on a stalled or crawling body (a
// package, whose download may rightly take longer than any fixed total). Redirects are
// followed by the client itself, a few at most, each target under the update URL rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/desktop/update_rules.h"

namespace mirok::desktop {

struct UpdateHttpLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds whole_request{30000};
  // No bytes for this long fails a package download (seen within about a second).
  std::chrono::milliseconds body_stall{30000};
  // Fewer than min_rate_bytes_per_second on average over any whole window fails a package
  // download too: a body trickling in a byte at a time never stalls, yet never ends.
  std::uint64_t min_rate_bytes_per_second = 1024;
  std::chrono::milliseconds min_rate_window{30000};
  // Redirects followed before a request fails; release files are usually served through one.
  int max_redirects = 5;
};

// What a GET asks of its caller while the response arrives. Each callback answers an
// error text to stop the transfer, or nothing to go on.
struct UpdateHttpHandler {
  // Once, when the final response (after any redirects) has arrived with a 2xx status.
  std::function<std::optional<std::string>(long status, std::optional<std::uint64_t> length)>
      on_response;
  // For every piece of the body, in order.
  std::function<std::optional<std::string>(std::string_view chunk)> on_body;
};

struct UpdateHttpOutcome {
  bool response_arrived = false;                // a final response's headers were read
  std::optional<UpdateRequestFailure> failure;  // the transport or status failure
  std::optional<std::string> stopped_by;        // the handler's own error text
  std::string final_url;                        // the last URL requested: failures name it
  bool ok() const { return !failure && !stopped_by; }
};

class UpdateHttpClient {
 public:
  enum class Bound : std::uint8_t { WholeRequest, BodyStall };

  // Fails with "UPDATE.CLIENT_INIT: …" when the transfer library cannot start.
  static UpdateResult<std::shared_ptr<UpdateHttpClient>> create(UpdateHttpLimits limits);

  // One GET without headers of its own. A 3xx with a target is followed when the target
  // passes the update URL rule (https, or http to a loopback host), at most
  // `max_redirects` times; a refused or surplus redirect is an Other failure that says
  // so. The final response must have a 2xx status: any other is a Status failure and its
  // body is not read. The whole-request limit spans all redirects.
  UpdateHttpOutcome get(const ParsedUrl& url, Bound bound, const UpdateHttpHandler& handler) const;

  const UpdateHttpLimits& limits() const noexcept { return limits_; }

 private:
  explicit UpdateHttpClient(UpdateHttpLimits limits) : limits_(limits) {}
  // One request: its outcome, or the target of a redirect it answered.
  struct Step {
    UpdateHttpOutcome outcome;
    std::optional<std::string> redirect_to;
  };
  Step get_once(const std::string& url, Bound bound, std::chrono::steady_clock::time_point deadline,
                const UpdateHttpHandler& handler) const;
  UpdateHttpLimits limits_;
};

// The process's client, built at the first call; a failed build is kept and its text
// answered again by every later call.
UpdateResult<std::shared_ptr<UpdateHttpClient>> update_http_client();

}  // namespace mirok::desktop
