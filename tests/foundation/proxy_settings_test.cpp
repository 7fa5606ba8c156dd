// The proxy URI parser and no_proxy matching as tables, odd rows included; then how a
// proxy shows in the host's log: its level mask, the password masked, and from inside the
// callback every call but stats() refused at once (one taking the log's lock would hang).
#include <gtest/gtest.h>

#include "foundation/log.h"
#include "foundation/proxy_settings.h"
#include "zel/upload.h"

namespace zt {
namespace {

using zel::Upload;

// Rows of URI and "user|password|host|port", "-" when refused; then of no_proxy, target
// and whether a wss target goes straight. IP literals meet only addresses and ranges,
// names only names: nothing is resolved.
TEST(ProxySettings, ParserAndNoProxyTables) {
  const std::pair<const char*, const char*> uris[] = {
      {" http://alice:s3c%2Er3t@proxy.example:3128\n", "alice|s3c.r3t|proxy.example|3128"}, {"p", "||p|1080"},
      {"HTTP://p:8080/", "||p|8080"}, {"http://a:p@ss@p:1", "a|p@ss|p|1"}, {"http://a:%4@p:1", "-"}, {"http://:pw@p:1", "|pw|p|1"},
      {"http://[::1]:3128", "||::1|3128"}, {"fd00::1", "||fd00::1|1080"}, {"http://[::1]x", "-"}, {"https://p:1", "-"},
      {"", "-"}, {"http://p:0", "-"}, {"http://p:65536", "-"}, {"http://p:1/path", "-"}, {"http://p q:1", "-"}};
  for (const auto& [uri, want] : uris) {
    auto r = zel::parse_proxy_uri(uri);
    EXPECT_EQ(r ? r->user + "|" + r->password + "|" + r->host + "|" + std::to_string(r->port) : "-", want) << uri;
  }
  const std::tuple<const char*, const char*, bool> rows[] = {
      {"*", "any.example:443", true}, {",,,  ", "any.example", false}, {"example.com", "www.example.com:443", true},
      {"example.com", "notexample.com", false}, {".example.com", "example.com", true}, {".example.com", "a.example.com", true},
      {"example.com.", "A.EXAMPLE.COM.", true}, {"a.com\tb.com,c.com", "b.com", true}, {"a.com b.com", "b.com", true},
      {"127.0.0.1", "127.0.0.1:8443", true}, {"127.0.0.1", "localhost", false}, {"localhost", "127.0.0.1", false},
      {"a.com, 10.0.0.0/8", "10.1.2.3:443", true}, {"10.0.0.0/8", "11.0.0.1", false}, {"1.2.3", "10.1.2.3", false},
      {"10.0.0.0/8", "10.1.2.3.nip.io", false}, {"192.168.1.0/25", "192.168.1.127", true}, {"192.168.1.0/25", "192.168.1.128", false},
      {"10.0.0.1/33", "10.0.0.1", false}, {"10.0.0.1/0", "10.0.0.1", true}, {"10.0.0.0/0", "10.0.0.1", false},
      {"10.0.0.0/x", "10.0.0.1", false}, {"fd00::/8", "[fd12::1]:443", true}, {"[::1]", "[0:0::1]:8443", true},
      {"::/8", "0.1.2.3", false}, {"2001:db8::/33", "[2001:db8:7fff::1]", true}, {"2001:db8::/33", "[2001:db8:8000::1]", false}};
  for (const auto& [no_proxy, target, direct] : rows)
    EXPECT_EQ(!zel::ProxySettings({"http://p:1", "", no_proxy}).route_for("wss", target), direct) << no_proxy << " " << target;
}

TEST(ProxySettings, HostLogMasksAndRefuses) {
  std::vector<std::string> lines;
  Upload::register_log([&](int level, const std::string& line) {
    lines.push_back(std::to_string(level) + "|" + line + "|" + std::to_string(Upload::disconnect()) +
                    std::to_string(Upload::stop()) + std::to_string(Upload::stats().connections));
    Upload::register_log(nullptr);
  });
  Upload::set_log_levels(zel::LEVEL_ERR | zel::LEVEL_NOTICE);
  ASSERT_TRUE(Upload::set_proxy("http://alice:s3c%2Er3t@proxy.example:3128"));
  zel::capture_proxy_settings();
  Upload::set_log_levels(zel::LEVEL_ERR);
  zel::capture_proxy_settings();  // its notices held back
  EXPECT_FALSE(Upload::set_proxy("socks5://proxy.example:1080"));
  Upload::register_log(nullptr), Upload::set_log_levels(7), Upload::set_proxy("");
  const std::string proxy = "http://alice:***@proxy.example:3128|000";
  EXPECT_EQ(lines, (std::vector<std::string>{"4|Proxy for https targets: " + proxy, "4|Proxy for http targets: " + proxy,
                                             "1|Proxy URI not understood, expected http://[user:password@]host:port|000"}));
}

}  // namespace
}  // namespace zt
