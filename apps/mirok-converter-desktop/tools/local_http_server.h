// A small HTTP/1.1 server on 127.0.0.1 for the browser test host: one request per
// connection, each on a thread of its own, answered through a handler that may keep the
// connection open to stream. A body announced over 16 MiB is answered 413 without being
// read; a malformed request, or a head over 64 KiB, is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirok::desktop::test_host {

struct HttpRequest {
  std::string method;
  std::string path;                            // the target without its query
  std::string query;                           // after '?', without it
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(std::string_view name) const;
};

// The connection of one request: the handler answers it with respond() or streams.
class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // A whole response; the connection closes afterwards.
  void respond(int status, std::string_view content_type, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Starts a response whose body runs until the connection closes.
  bool begin_stream(std::string_view content_type);
  // False once the peer has gone.
  bool write(std::string_view bytes);

 private:
  int fd_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

class LocalHttpServer {
 public:
  // Binds 127.0.0.1 on a free port; throws std::runtime_error when it cannot.
  explicit LocalHttpServer(HttpHandler handler);
  ~LocalHttpServer();
  std::uint16_t port() const noexcept { return port_; }
  // Accepts connections until stop(); call from a thread of its own.
  void serve();
  void stop();

 private:
  HttpHandler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace mirok::desktop::test_host
