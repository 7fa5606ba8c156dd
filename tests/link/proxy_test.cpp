// Through an HTTP proxy (tinyproxy on loopback): the link and the uploads, credentials,
// no_proxy, refusals, and a proxy that goes away while connected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clips/clip_recorder.h"
#include "foundation/proxy_settings.h"
#include "foundation/time_utils.h"
#include "support/device_session.h"
#include "support/log_capture.h"
#include "support/tinyproxy.h"
#include "support/wire.h"
#include "upload/shared_emulator.h"
#include "upload/upload_test_util.h"

namespace zel_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ProxyDecision, UrisAndNoProxyLists) {
  for (auto [uri, redacted, password] : {std::tuple{"127.0.0.1:3128", "http://127.0.0.1:3128", ""},
       {"HTTP://u%40s:p%3A%25w@host.lan/", "http://u@s:***@host.lan:1080", "p:%w"},
       {"http://u:p@ss@[::1]:8080", "http://u:***@[::1]:8080", "p@ss"}}) {
    auto r = zel::parse_proxy_uri(uri);
    ASSERT_TRUE(r) << uri;
    EXPECT_EQ(r->redacted(), redacted);
    EXPECT_EQ(r->password, password);
  }
  for (const char* bad : {"", "https://p:1", "socks5://p:1", "http://:1", "http://p:0", "http://p:x",
                          "http://u:%zz@p:1", "http://p:1/path"})
    EXPECT_FALSE(zel::parse_proxy_uri(bad)) << bad;
  for (auto [list, host, match] : {std::tuple{"*", "any.host", true}, {"a.b, .Example.com", "x.example.COM", true},
       {"example.com", "example.com.", true}, {"example.com", "badexample.com", false},
       {"x 127.0.0.1", "127.0.0.1", true}, {"0.0.1", "127.0.0.1", false}, {"", "h", false}})
    EXPECT_EQ(zel::no_proxy_matches(list, host), match) << list << " / " << host;
  setenv("https_proxy", "http://env:1", 1);
  setenv("NO_PROXY", "skip.me", 1);
  zel::ProxySettings env = zel::ProxySettings::read("");
  unsetenv("https_proxy");
  unsetenv("NO_PROXY");
  EXPECT_EQ(env.route_for("wss", "a.b:443")->address(), "env:1");
  EXPECT_FALSE(env.route_for("ws", "a.b"));  // no http_proxy
  EXPECT_FALSE(env.route_for("https", "x.skip.me:10000"));
  EXPECT_EQ(zel::ProxySettings::read("http://o:2").route_for("ws", "a.b")->address(), "o:2");
}

// The proxy password, the wrong one tried, and both as Basic tokens.
const char* const kSecrets[] = {"s3c.r3t-K9", "wr0ng-K9", "YWxpY2U6czNjLnIzdC1LOQ==",
                                "YWxpY2U6d3IwbmctSzk="};

// Every case runs with ZEL_DEBUG; nothing written anywhere may hold a secret.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upload_test::emulator().ensure_running());
    ASSERT_TRUE(upload_test::emulator().az.create_container("00aabbccddee"));
    setenv("ZEL_DEBUG", "1", 1);
    err = std::make_unique<upload_test::StderrCapture>();
  }
  void TearDown() override {
    zel::Upload::set_proxy("");
    unsetenv("no_proxy");
    unsetenv("ZEL_DEBUG");
    std::string all = err->text() + said;
    for (const std::string& line : log.lines()) all += line;
    for (const char* secret : kSecrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  zel::CloudConnect params(CloudServer& server) {
    zel::CloudConnect cc = connect_params(server);
    cc.mac_address = "00AABBCCDDEE";  // also the blob container
    return cc;
  }
  // Has the server hand out storage credentials and sends one clip; returns its states.
  std::vector<int> upload_clip(CloudServer& server) {
    server.set(R"({"auto_storage":true,"auto_ack":true,"storage_account":"devstoreaccount1",)"
               R"("storage_secret":"clip-secret","storage_token":")" +
               upload_test::emulator().az.account_sas() + "\"}");
    clip_test::ClipRecorder rec;
    zel::Upload::upload_clip({clip, "0A1B2C3D4E5F", 1614600000, 1614600060, 50000, {}, "",
                              rec.callback()});
    EXPECT_TRUE(rec.wait_for_final(30s));
    for (int state : rec.states()) said += rec.message_of(state) + "\n";
    return rec.states();
  }
  size_t tunnels_to(const Tinyproxy& proxy, const CloudServer& server) {
    return proxy.connects_to("127.0.0.1:" + std::to_string(server.port()));
  }
  size_t tunnels_to_blob(const Tinyproxy& proxy) {
    return proxy.connects_to("devstoreaccount1" + upload_test::emulator().az.blob_domain());
  }
  // What the server saw of the handshake and the first messages, comparable across runs.
  std::vector<std::string> first_bytes(CloudServer& server) {
    std::vector<std::string> seen{stable(wait_sent(server, "version", 0).value_or("")),
                                  stable(wait_sent(server, "transaction", 0).value_or(""))};
    for (const auto& e : server.events()) {
      if (e.kind != "connect") continue;
      seen.push_back(e.path + " " + e.origin + (e.client_cert ? " cert" : ""));
      for (const auto& [name, value] : e.headers)
        if (name != "sec-websocket-key") seen.push_back(name + ": " + value);
    }
    return seen;
  }

  std::string clip = upload_test::make_clip("proxied.mp4", 50000);
  std::unique_ptr<upload_test::StderrCapture> err;
  LogCapture log;
  std::string said;  // every clip message
};

TEST_F(Proxy, LinkAndUploadPassUnchangedAndTheLinkOutlivesAProxyRestart) {
  std::vector<std::string> direct;
  {
    CloudServer server;
    DeviceSession device(server, params(server), {"cam-1"});
    direct = first_bytes(server);
  }
  Tinyproxy proxy;
  ASSERT_TRUE(zel::Upload::set_proxy(proxy.uri()));
  CloudServer server;
  DeviceSession device(server, params(server), {"cam-1"});
  EXPECT_EQ(first_bytes(server), direct);
  EXPECT_THAT(upload_clip(server), ElementsAre(0, 2, 3, 4, 5, 6)) << said;
  auto& az = upload_test::emulator().az;
  std::string blob = az.get_blob("00aabbccddee/0a1b2c3d4e5f/2021-03-01/1614600000.mp4");
  EXPECT_EQ(upload_test::openssl_decrypt(blob, "clip-secret"), upload_test::read_file(clip));
  EXPECT_EQ(tunnels_to(proxy, server), 1u);
  EXPECT_EQ(tunnels_to_blob(proxy), 1u);

  proxy.stop();
  ASSERT_TRUE(server.wait_for_close(5s));
  proxy.start();
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_for_connects(2, 8s));
  EXPECT_LE(std::chrono::steady_clock::now() - back, 5500ms);
}

TEST_F(Proxy, CredentialsAndNoProxyDecideEachPathOnItsOwn) {
  Tinyproxy proxy("BasicAuth alice s3c.r3t-K9");
  // tinyproxy answers wrong credentials with 401, missing ones with 407.
  const std::string refused =
      "Proxy 127.0.0.1:" + std::to_string(proxy.port()) + " refused CONNECT with status 401";
  struct Row {
    const char* userinfo;
    const char* no_proxy;
    bool link_through;  // and the upload straight, or the other way round
    int final_state;
    std::string message;
  };
  for (const Row& row : {Row{"alice:s3c%2Er3t-K9", "other.example, .blob.localhost", true, 6, "Uploaded"},
                         Row{"alice:wr0ng-K9", "127.0.0.1", false, 7, refused}}) {
    setenv("no_proxy", row.no_proxy, 1);
    ASSERT_TRUE(zel::Upload::set_proxy(proxy.uri(row.userinfo)));
    size_t blob_before = tunnels_to_blob(proxy);
    CloudServer server;
    DeviceSession device(server, params(server));
    EXPECT_EQ(upload_clip(server).back(), row.final_state) << said;
    EXPECT_THAT(said, HasSubstr(row.message));
    EXPECT_EQ(tunnels_to(proxy, server), row.link_through ? 1u : 0u);
    EXPECT_EQ(tunnels_to_blob(proxy) - blob_before, row.link_through ? 0u : 1u);
  }
}

TEST_F(Proxy, RefusedOrAbsentProxyIsLoggedAndRetriedEveryFiveSeconds) {
  Tinyproxy auth("BasicAuth alice s3c.r3t-K9"), forbidding("ConnectPort 1"), gone;
  gone.stop();
  for (auto [proxy, userinfo, what] :
       {std::tuple{&auth, "", "refused CONNECT with status 407"},
        {&auth, "alice:wr0ng-K9", "refused CONNECT with status 401"},  // tinyproxy's answer
        {&forbidding, "", "refused CONNECT with status 403"}, {&gone, "", "unreachable"}}) {
    ASSERT_TRUE(zel::Upload::set_proxy(proxy->uri(userinfo)));
    size_t attempts = log.count("Attempting to connect to messaging server...\n");
    CloudServer server;
    DeviceSession device(server, params(server), {}, false);
    std::string line = "Proxy 127.0.0.1:" + std::to_string(proxy->port()) + " " + what + "\n";
    ASSERT_TRUE(log.wait_for(line, 5s));
    zel::advance_clock(5);
    EXPECT_TRUE(log.wait_for(line, 5s, 2));
    EXPECT_EQ(log.count("Attempting to connect to messaging server...\n") - attempts, 2u);
    EXPECT_FALSE(server.wait_for_connects(1, 100ms));
  }
}

}  // namespace
}  // namespace zel_test
