// Whether a connection goes through an HTTP proxy, decided once for the link and for
// every upload alike: from the URI the host gave to Upload::set_proxy, or else from the
// environment variables libcurl reads (https_proxy, HTTPS_PROXY, http_proxy, all_proxy,
// ALL_PROXY; no_proxy, NO_PROXY), read when connect runs.
#pragma once

#include <optional>
#include <string>

namespace zel {

// An HTTP proxy, credentials percent-decoded. The password never goes into a log line
// or a message: use redacted() or address() for those.
struct ProxyRoute {
  std::string host;  // without IPv6 brackets
  int port = 0;
  std::string user;
  std::string password;

  bool has_credentials() const { return !user.empty() || !password.empty(); }
  std::string address() const;   // "host:port", IPv6 in brackets
  std::string redacted() const;  // "http://user:***@host:port" or "http://host:port"
  // How a failed CONNECT reads, in the link's log and in an upload's message;
  // status 0: the proxy could not be reached or did not answer.
  std::string failure(long status) const;
};

// [http://][user[:password]@]host[:port][/]; the port defaults to 1080 as in libcurl.
// nullopt for any other scheme or a malformed URI.
std::optional<ProxyRoute> parse_proxy_uri(const std::string& uri);

// True when host (a name or an IP address, without port) is covered by a no_proxy list:
// comma- or space-separated names, domain suffixes (".example.com" or "example.com"),
// IP addresses, address ranges ("10.0.0.0/8", "fd00::/8"), or "*". Addresses and ranges
// match only a host given as an IP address, names only a name.
bool no_proxy_matches(const std::string& no_proxy, const std::string& host);

// What connect read: the proxy to use per target scheme, and the exceptions.
struct ProxySettings {
  std::string https_proxy;  // for wss and https targets
  std::string http_proxy;   // for ws and http targets
  std::string no_proxy;

  // override_uri non-empty: that proxy for every scheme; no_proxy still applies.
  static ProxySettings read(const std::string& override_uri);
  // The proxy for a target, nullopt to go direct. host may carry ":port" or brackets.
  std::optional<ProxyRoute> route_for(const std::string& scheme, const std::string& host) const;
};

// Upload::set_proxy: false (and nothing changes) when the URI is not understood;
// "" returns to the environment. Any thread.
bool set_proxy_override(const std::string& uri);
// Reads the override and the environment once more; connect calls it before starting.
void capture_proxy_settings();
// The decision for a target from the last capture; any thread.
std::optional<ProxyRoute> proxy_route(const std::string& scheme, const std::string& host);

}  // namespace zel
