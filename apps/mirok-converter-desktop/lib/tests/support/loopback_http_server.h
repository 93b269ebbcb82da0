// A small HTTP/1.1 server for the updater's tests: one thread, a listening socket on
// 127.0.0.1 with a port of the system's choice, one connection at a time, each answered
// by a route the test gives and then closed. Every wait is sliced so that destruction
// stops it promptly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirok::desktop::testing_support {

// The server sends the head, then the chunks in order, then the filler, so one value can describe
// a normal answer, a slow one, an oversized one or one whose length header is wrong.
struct HttpReply {
  int status = 200;
  std::vector<std::string> chunks;               // the body, sent piece by piece
  bool declare_length = true;                    // else the body ends when the connection closes
  // Used only while declare_length is true; with it false no Content-Length goes out at all.
  std::optional<std::uint64_t> declared_length;  // a Content-Length that differs from the body
  std::chrono::milliseconds delay_between_chunks{0};
  // Added to delay_between_chunks before the second chunk, so it has no effect on a reply with
  // fewer than two chunks.
  std::chrono::milliseconds stall_after_first_chunk{0};
  std::uint64_t filler_bytes = 0;    // sent after the chunks, without holding them in memory
  std::vector<std::string> headers;  // extra header lines, "Name: value"

  static HttpReply redirect(std::string location, int status = 302) {
    HttpReply r;
    r.status = status;
    r.headers.push_back("Location: " + std::move(location));
    return r;
  }

  static HttpReply body(std::string text) {
    HttpReply r;
    r.chunks.push_back(std::move(text));
    return r;
  }
  std::size_t body_size() const {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n + filler_bytes;
  }
};

class LoopbackHttpServer {
 public:
  using Route = std::function<HttpReply(const std::string& target)>;

  // Port 0 in the zeroed address lets the system choose, and getsockname writes the choice back
  // for url(). The thread starts last because serve() uses the listening socket at once. The route
  // runs on that thread, so whatever it captures must outlive the server.
  explicit LoopbackHttpServer(Route route) : route_(std::move(route)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    // The flag must be set before the join, since serve() loops until it sees it; the listener is
    // closed only once no thread polls it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request targets (path and query) received so far.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  // Polls in 20 ms slices so that stop_ is seen between them. A timeout or an interrupted call
  // tries again; false means stopping or a failed poll.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      const int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }
  // Sleeps in slices; false when the server is stopping.
  bool pause(std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stop_;
  }
  // A send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
  // client that hung up, as one does after a timeout, into a false result instead of a SIGPIPE
  // that would end the test process.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    std::string request;
    char buffer[4096];
    // The end of the headers may arrive split over several reads, so the search runs over
    // everything gathered so far.
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(fd)) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4: "/a?x=1".
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
    {
      // Recorded before the reply goes out, so a test that has its answer also finds the target in
      // targets(). The lock ends before the route is called, which may therefore call targets()
      // itself.
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    const HttpReply reply = route_(target);
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\nConnection: close\r\n";
    for (const auto& line : reply.headers) head += line + "\r\n";
    if (reply.declare_length) {
      head +=
          "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body_size())) +
          "\r\n";
    }
    head += "\r\n";
    if (!send_all(fd, head)) return;
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      // With a delay of 100 ms and a stall of 300 ms the second chunk waits 400 ms and later ones
      // 100 ms each.
      if (i > 0 && !pause(reply.delay_between_chunks)) return;
      if (i == 1 && !pause(reply.stall_after_first_chunk)) return;
      if (!send_all(fd, reply.chunks[i])) return;
    }
    // One block of 1 MiB is sent again and again: 2.5 MiB of filler goes out as 1, 1 and 0.5 MiB.
    const std::string block(1 << 20, 'x');
    for (std::uint64_t left = reply.filler_bytes; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      if (stop_ || !send_all(fd, std::string_view(block).substr(0, n))) return;
      left -= n;
    }
  }

  Route route_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace mirok::desktop::testing_support
