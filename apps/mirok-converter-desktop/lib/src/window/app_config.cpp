/*
 * Gathers the window's fixed settings into one context and turns that context into the content
 * security policy text for a given page. The context comes first and points at the embedded asset
 * table; the policy is then joined from its directives and the script hashes in that table. A
 * separate prefix check decides which URLs the opener accepts.
 */
#include "mirok/desktop/app_config.h"

#include <charconv>

#include "mirok/core/text.h"

namespace mirok::desktop {

std::string DevServer::url() const { return "http://" + host + ":" + std::to_string(port) + "/"; }

namespace {

// Reads up to three dot-separated numbers from the left: "1.4.2" gives 1, 4 and 2. For "1.4" the
// third read finds no digit and stops the loop, so patch keeps its initial value.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (auto* part : parts) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *part);
    if (ec != std::errc()) break;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  }
  return v;
}

}  // namespace

AppContext build_app_context(const EmbeddedAssetTable& assets) {
  AppContext context;
  context.product_title = kProductTitle;
  context.version_text = kProductVersion;
  context.version = parse_version(kProductVersion);
  context.identifier = kAppIdentifier;
  context.package_name = kPackageName;
  context.window.title = kProductTitle;
  context.csp_directives = {
      {"default-src", "'self'"},
      {"img-src", "'self' asset: " + std::string(kAssetProtocolOrigin)},
      {"style-src", "'self' 'unsafe-inline'"},
      {"connect-src", "ipc: " + std::string(kCommandBridgeOrigin)},
  };
  // Only the address is kept, so the table must outlive the context.
  context.assets = &assets;
  return context;
}

std::string content_security_policy(const AppContext& context, std::string_view page_key,
                                    std::string_view bridge_origin) {
  std::string policy;
  for (const auto& [name, value] : context.csp_directives) {
    policy.append(name).push_back(' ');
    if (name == "connect-src") {
      // The caller's origin takes the place of the stored connect-src value, which is not used
      // here.
      policy.append("ipc: ").append(bridge_origin);
    } else {
      policy.append(value);
    }
    policy.append("; ");
  }
  policy.append("script-src 'self'");
  if (context.assets) {
    for (std::string_view hash : context.assets->global_script_hashes) {
      policy.append(" ").append(hash);
    }
    for (const auto& inline_hash : context.assets->inline_script_hashes) {
      // Inline hashes count only for their own page, matched by exact key.
      if (inline_hash.page == page_key) policy.append(" ").append(inline_hash.hash);
    }
  }
  // A frame could carry a foreign page next to the command bridge; none is needed. The
  // pages submit no form and need no <base>: without these, markup alone could send the
  // window to another address.
  policy.append(
      "; frame-src 'none'; frame-ancestors 'none'; object-src 'none'; form-action 'none'; "
      "base-uri 'none'");
  return policy;
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.size() > prefix.size() &&
        core::equal_ignoring_ascii_case(url.substr(0, prefix.size()), prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace mirok::desktop
