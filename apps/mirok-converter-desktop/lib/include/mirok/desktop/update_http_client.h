// The one HTTP client of the updater: HTTP/1.1 over TLS 1.2 or 1.3 with certificate and
// host checks always on, proxies from the environment, a connect limit, and either a
// limit on the whole request (the manifest) or a limit on a stalled body (a package,
// whose download may rightly take longer than any fixed total).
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
};

// What a GET asks of its caller while the response arrives. Each callback answers an
// error text to stop the transfer, or nothing to go on.
struct UpdateHttpHandler {
  // Once, when a final response with a status below 400 has arrived.
  std::function<std::optional<std::string>(long status, std::optional<std::uint64_t> length)>
      on_response;
  // For every piece of the body, in order.
  std::function<std::optional<std::string>(std::string_view chunk)> on_body;
};

struct UpdateHttpOutcome {
  bool response_arrived = false;                // a final response's headers were read
  std::optional<UpdateRequestFailure> failure;  // the transport or status failure
  std::optional<std::string> stopped_by;        // the handler's own error text
  bool ok() const { return !failure && !stopped_by; }
};

class UpdateHttpClient {
 public:
  enum class Bound : std::uint8_t { WholeRequest, BodyStall };

  // Fails with "UPDATE.CLIENT_INIT: …" when the transfer library cannot start.
  static UpdateResult<std::shared_ptr<UpdateHttpClient>> create(UpdateHttpLimits limits);

  // One GET without headers of its own. A status from 400 to 599 is a Status failure
  // and its body is not read. Redirects are followed to https URLs only.
  UpdateHttpOutcome get(const ParsedUrl& url, Bound bound, const UpdateHttpHandler& handler) const;

  const UpdateHttpLimits& limits() const noexcept { return limits_; }

 private:
  explicit UpdateHttpClient(UpdateHttpLimits limits) : limits_(limits) {}
  UpdateHttpLimits limits_;
};

// The process's client, built at the first call; a failed build is kept and its text
// answered again by every later call.
UpdateResult<std::shared_ptr<UpdateHttpClient>> update_http_client();

}  // namespace mirok::desktop
