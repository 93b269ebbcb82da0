/*
 * Answers HTTP requests on a loopback port chosen by the system, one request per connection. The
 * serve loop accepts connections and gives each its own detached thread, which parses the request,
 * calls the handler and closes the socket. The handler answers through HttpConnection, either at
 * once with respond or piece by piece with begin_stream and then write. Since several threads can
 * call the handler at the same time, it has to guard any state it shares.
 */
#include "local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "mirok/core/text.h"

namespace mirok::desktop::test_host {

namespace {

// Tested before each read, so the buffered data can pass this limit by up to one buffer of 16384
// bytes.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    default:
      return "Internal Server Error";
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

enum class ReadOutcome : std::uint8_t {
  Read,
  Dropped,       // malformed, an oversized head, or the peer went away: no answer
  BodyTooLarge,  // answered 413
};

// Reads one request.
ReadOutcome read_request(int fd, HttpRequest& request) {
  std::string data;
  std::size_t header_end = std::string::npos;
  char buffer[16384];
  // Searches all the data again after each read, because the blank line may be split between two
  // of them.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes) return ReadOutcome::Dropped;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadOutcome::Dropped;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // This and the views cut from it point into data, which must not change from here on.
  std::string_view head(data.data(), header_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // Without a first space the sum wraps to zero and the search is harmless; the test below then
  // drops the request.
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return ReadOutcome::Dropped;
  request.method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // "GET /a?b=1 HTTP/1.1" gives the method GET, the path /a and the query b=1. Neither part is
  // percent-decoded.
  auto q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string_view::npos) request.query = target.substr(q + 1);
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, so lookups must use lower case too. A repeated header
    // replaces the earlier value.
    request.headers[core::ascii_lowercase(std::string(trim(line.substr(0, colon))))] =
        std::string(trim(line.substr(colon + 1)));
  }
  // Without a Content-Length header the body is taken as empty.
  std::size_t length = 0;
  if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
    auto [p, ec] =
        std::from_chars(found->second.data(), found->second.data() + found->second.size(), length);
    // An empty value, one that does not start with a digit, or a number too large for size_t ends
    // the request.
    if (ec != std::errc()) return ReadOutcome::Dropped;
    if (length > kMaxBodyBytes) return ReadOutcome::BodyTooLarge;
  }
  // The reads for the head may already have brought part of the body; it begins after the four
  // bytes of the blank line.
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadOutcome::Dropped;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  // Cuts off what arrived beyond the declared length: with a length of 5 and 8 bytes received, 5
  // remain.
  request.body.resize(length);
  return ReadOutcome::Read;
}

// Reads and drops what the peer still sends, for a bounded time, so that closing the
// socket with unread bytes does not reset the connection before the peer has read the
// answer.
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms, so a silent peer cannot hold the thread much beyond the
    // two-second deadline.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

// Compares the name exactly, so it must be given in lower case. A missing header and an empty one
// look the same.
std::string HttpRequest::header(std::string_view name) const {
  auto found = headers.find(std::string(name));
  return found == headers.end() ? std::string() : found->second;
}

void HttpConnection::respond(int status, std::string_view content_type, std::string_view body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(reason_phrase(status)) +
                     "\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                     "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");
  // The body is sent only if the head went out whole; a failure is not reported to the caller.
  if (send_all(fd_, head)) send_all(fd_, body);
}

// Sends no length, so the peer recognises the end of the stream by the connection closing once the
// handler returns.
bool HttpConnection::begin_stream(std::string_view content_type) {
  return send_all(fd_, "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
                           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                           "\r\nConnection: close\r\n\r\n");
}

// False means the peer can no longer be reached, which tells a streaming handler to stop.
bool HttpConnection::write(std::string_view bytes) { return send_all(fd_, bytes); }

LocalHttpServer::LocalHttpServer(HttpHandler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("cannot create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname then writes the actual number into the
  // same address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Failure closes the socket here, because the destructor does not run when a constructor throws.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

LocalHttpServer::~LocalHttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void LocalHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Sliced so that stop() is seen promptly.
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The descriptor is captured by value and belongs to this thread, which closes it after each
    // outcome.
    std::thread([this, fd] {
      HttpRequest request;
      switch (read_request(fd, request)) {
        case ReadOutcome::Read: {
          HttpConnection connection(fd);
          handler_(request, connection);
          break;
        }
        case ReadOutcome::BodyTooLarge:
          HttpConnection(fd).respond(413, "text/plain", "");
          // The body was refused unread, so the remaining bytes are taken in before the socket
          // closes.
          drain(fd);
          break;
        case ReadOutcome::Dropped:
          break;
      }
      ::close(fd);
    }).detach();
  }
}

// Only sets the flag; serve returns after its current wait, at most about 200 ms later.
void LocalHttpServer::stop() { stopping_ = true; }

}  // namespace mirok::desktop::test_host
