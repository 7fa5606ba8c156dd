// The host's log: its level mask, lines without their newline, the proxy password
// masked, and from inside the callback every call but stats() refused at once (one that
// took the log's lock there would never return).
#include <gtest/gtest.h>

#include "foundation/log.h"
#include "foundation/proxy_settings.h"
#include "zel/upload.h"

namespace zt {
namespace {

using zel::Upload;

TEST(HostLog, LevelMaskMaskedSecretAndRefusalsFromTheCallback) {
  std::vector<std::string> lines;
  Upload::register_log([&](int level, const std::string& line) {
    lines.push_back(std::to_string(level) + "|" + line + "|" + std::to_string(Upload::disconnect()) +
                    std::to_string(Upload::stop()) + std::to_string(Upload::stats().connections));
    Upload::register_log(nullptr);
  });
  Upload::set_log_levels(zel::LOG_ERR | zel::LOG_NOTICE);
  ASSERT_TRUE(Upload::set_proxy("http://alice:s3c%2Er3t@proxy.example:3128"));
  zel::capture_proxy_settings();
  Upload::set_log_levels(zel::LOG_ERR);
  zel::capture_proxy_settings();  // its notices held back
  EXPECT_FALSE(Upload::set_proxy("socks5://proxy.example:1080"));
  Upload::register_log(nullptr), Upload::set_log_levels(7), Upload::set_proxy("");
  const std::string proxy = "http://alice:***@proxy.example:3128|000";
  EXPECT_EQ(lines, (std::vector<std::string>{"4|Proxy for https targets: " + proxy, "4|Proxy for http targets: " + proxy,
                                             "1|Proxy URI not understood, expected http://[user:password@]host:port|000"}));
}

}  // namespace
}  // namespace zt
