// What the updater's tests share: the RFC 8032 test key (section 7.1, test 1) as the
// trusted key, packages signed with it, an environment over a scratch update directory
// and a loopback server with shortened limits, and a recorder of the progress events.
#pragma once

#include <sodium.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirok/core/input_identity.h"
#include "mirok/core/json.h"
#include "mirok/desktop/update_environment.h"
#include "mirok/desktop/update_rules.h"

namespace mirok::desktop::testing_support {

inline std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct TestSigningKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  TestSigningKey() {
    static const unsigned char seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60,
                                           0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                                           0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19,
                                           0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_seed_keypair(public_key, secret_key, seed);
  }
  std::string public_base64() const { return base64(public_key, sizeof public_key); }
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key);
    return base64(sig, sizeof sig);
  }
  // The signature of a package: "version\nsha256".
  std::string sign_package(std::string_view version, std::string_view sha256) const {
    return sign(std::string(version) + "\n" + std::string(sha256));
  }
};

inline const TestSigningKey& test_key() {
  static const TestSigningKey key;
  return key;
}

// A package for `body` served at `url`, signed with the test key.
inline UpdatePackage signed_package(std::string url, std::string_view body,
                                    std::string version = "0.12.0") {
  UpdatePackage p;
  p.version = std::move(version);
  p.download_url = std::move(url);
  p.file_name = "mirok-setup.run";
  p.file_size = body.size();
  p.sha256 = core::sha256_hex(body);
  p.signature = test_key().sign_package(p.version, p.sha256);
  return p;
}

class RecordingEvents : public JobNotificationShell {
 public:
  core::Expected<void, std::string> emit_global_event(std::string_view event,
                                                      const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload);
    return {};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Limits short enough for tests: a 1.5 s whole request and a 1 s stall.
inline UpdateHttpLimits short_limits() {
  UpdateHttpLimits limits;
  limits.connect = std::chrono::milliseconds(2000);
  limits.whole_request = std::chrono::milliseconds(1500);
  limits.body_stall = std::chrono::milliseconds(1000);
  return limits;
}

inline UpdateEnvironment test_environment(const std::filesystem::path& update_dir,
                                          std::shared_ptr<RecordingEvents> events = nullptr) {
  UpdateEnvironment env;
  env.manifest_url = "https://updates.invalid/latest.json";
  env.public_key_base64 = test_key().public_base64();
  env.update_dir = [update_dir]() -> UpdateResult<std::filesystem::path> { return update_dir; };
  auto client = UpdateHttpClient::create(short_limits());
  env.http_client = [client] { return client; };
  env.events = std::move(events);
  return env;
}

}  // namespace mirok::desktop::testing_support
