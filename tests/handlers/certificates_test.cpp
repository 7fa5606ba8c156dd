// "issueCertificate" over the wire: what ends up in the certificate and key files, with
// which modes, and what the server hears back when the files cannot be written.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "handlers/zel_handler.h"
#include "messaging/messaging.h"
#include "support/certs.h"
#include "support/cloud_server.h"
#include "support/device_session.h"
#include "support/wire.h"

namespace zel_test {
namespace {

using namespace std::chrono_literals;

const char* const kOkay = "{\"status\":\"OK\",\"details\":\"OK\"}";
const char* const kCouldNotParse =
    "{\"status\":\"ERROR\",\"details\":{\"error\":\"Could not parse contents\"}}";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

int mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// Sends the request and returns the "content" of the device's reply ("" when none came).
std::string issue(CloudServer& server, const std::string& content_json, const std::string& id) {
  if (server.request("issueCertificate", content_json, id) != id) return "<request not sent>";
  auto reply = server.wait_for_reply(id, 5s);
  return reply ? json_member(*reply, "content") : "";
}

class Certificates : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }
  mode_t old_umask_ = 0;
};

TEST_F(Certificates, FilesHoldExactlyTheGivenTexts) {
  CloudServer server;
  std::string dir = make_temp_dir("zel-cert");
  zel::CloudConnect cc = connect_params(server);
  cc.cert_path = dir + "/client.pem";
  cc.key_path = dir + "/client.key";
  // What was there before (the certificate the link uses) is replaced, permissions included.
  const std::string old_cert = read_file(test_certs().client_cert);
  const std::string old_key = read_file(test_certs().client_key);
  ASSERT_GT(old_cert.size(), 100u);
  ASSERT_GT(old_key.size(), 100u);
  write_file(cc.cert_path, old_cert, 0600);
  write_file(cc.key_path, old_key, 0644);
  DeviceSession device(server, cc);
  ASSERT_TRUE(wait_sent(server, "version", 0));

  const std::string cert1 =
      "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUY2VydA==\n-----END CERTIFICATE-----\n";
  const std::string key1 =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\xc3\xa9k\n-----END PRIVATE KEY-----";
  EXPECT_EQ(issue(server,
                  R"({"contents":{"cert":"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUY2VydA==\n-----END CERTIFICATE-----\n",)"
                  R"("key":"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\u00e9k\n-----END PRIVATE KEY-----"}})",
                  "c-1"),
            kOkay);
  EXPECT_EQ(read_file(cc.cert_path), cert1);
  EXPECT_EQ(read_file(cc.key_path), key1);
  EXPECT_EQ(mode_of(cc.cert_path), 0644);
  EXPECT_EQ(mode_of(cc.key_path), 0600);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"client.pem", "client.key"}));

  // Only the certificate given: the key keeps its text; the shorter text truncates.
  EXPECT_EQ(issue(server, R"({"contents":{"cert":"short"}})", "c-2"), kOkay);
  EXPECT_EQ(read_file(cc.cert_path), "short");
  EXPECT_EQ(read_file(cc.key_path), key1);
  EXPECT_EQ(issue(server, R"({"contents":{"key":"k2"}})", "c-3"), kOkay);
  EXPECT_EQ(read_file(cc.cert_path), "short");
  EXPECT_EQ(read_file(cc.key_path), "k2");
  EXPECT_EQ(mode_of(cc.key_path), 0600);

  // No "contents": the error, and neither file touched.
  EXPECT_EQ(issue(server, R"({"content":{"cert":"x","key":"y"}})", "c-4"), kCouldNotParse);
  EXPECT_EQ(issue(server, R"({"Contents":{"cert":"x"}})", "c-5"), kCouldNotParse);
  EXPECT_EQ(issue(server, "", "c-6"), kCouldNotParse);  // no "content" in the request
  EXPECT_EQ(issue(server, R"("cert")", "c-7"), kCouldNotParse);
  {
    zel::Messaging& m = zel::Messaging::get();
    std::lock_guard<std::recursive_mutex> lock(m.get_work_mutex());
    zel::MsgResponse r = zel::ZelHandler::handleMessage(&m, "issueCertificate", "not json", nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.content, "{\"error\": \"Could not parse contents\"}");
  }
  // "contents" with neither member, or not an object: "OK", nothing written.
  EXPECT_EQ(issue(server, R"({"contents":{"certificate":"x"}})", "c-8"), kOkay);
  EXPECT_EQ(issue(server, R"({"contents":"cert"})", "c-9"), kOkay);
  EXPECT_EQ(read_file(cc.cert_path), "short");
  EXPECT_EQ(read_file(cc.key_path), "k2");

  // A member that is not a string leaves its file empty.
  EXPECT_EQ(issue(server, R"({"contents":{"cert":42,"key":{"pem":"k"}}})", "c-10"), kOkay);
  EXPECT_EQ(read_file(cc.cert_path), "");
  EXPECT_EQ(read_file(cc.key_path), "");
  EXPECT_EQ(mode_of(cc.cert_path), 0644);
  EXPECT_EQ(mode_of(cc.key_path), 0600);
  EXPECT_EQ(issue(server, R"({"contents":{"cert":null}})", "c-11"), kOkay);
  EXPECT_EQ(read_file(cc.cert_path), "");

  // A certificate path that cannot be written (it is a directory): still "OK", the key
  // is written all the same, and no temporary file is left behind.
  ASSERT_EQ(unlink(cc.cert_path.c_str()), 0);
  ASSERT_EQ(mkdir(cc.cert_path.c_str(), 0755), 0);
  EXPECT_EQ(issue(server, R"({"contents":{"cert":"c3","key":"k3"}})", "c-12"), kOkay);
  EXPECT_TRUE(is_directory(cc.cert_path));
  EXPECT_EQ(read_file(cc.key_path), "k3");
  EXPECT_EQ(entries(dir), (std::set<std::string>{"client.pem", "client.key"}));
  rmdir(cc.cert_path.c_str());
}

TEST_F(Certificates, WritesInPlaceWhereNoTemporaryFileFitsAndIgnoresMissingFolders) {
  CloudServer server;
  std::string dir = make_temp_dir("zel-cert");
  zel::CloudConnect cc = connect_params(server);
  // A name of 250 characters leaves no room for a temporary name beside it.
  const std::string long_name = std::string(246, 'c') + ".pem";
  cc.cert_path = dir + "/" + long_name;
  cc.key_path = dir + "/missing/client.key";
  DeviceSession device(server, cc);
  ASSERT_TRUE(wait_sent(server, "version", 0));

  EXPECT_EQ(issue(server, R"({"contents":{"cert":"first text\n","key":"k"}})", "w-1"), kOkay);
  EXPECT_EQ(read_file(cc.cert_path), "first text\n");
  EXPECT_EQ(mode_of(cc.cert_path), 0644);
  EXPECT_FALSE(is_directory(dir + "/missing"));
  EXPECT_EQ(entries(dir), std::set<std::string>{long_name});

  EXPECT_EQ(issue(server, R"({"contents":{"cert":"2nd"}})", "w-2"), kOkay);
  EXPECT_EQ(read_file(cc.cert_path), "2nd");
}

// Caps the size of any file this process writes, as a full disk would, until destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails instead
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit capped = old_;
    capped.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &capped) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool active() const { return active_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool active_ = false;
};

TEST_F(Certificates, AWriteThatFailsPartWayLeavesTheOldFileWhole) {
  CloudServer server;
  std::string dir = make_temp_dir("zel-cert");
  zel::CloudConnect cc = connect_params(server);
  cc.cert_path = dir + "/client.pem";
  cc.key_path = dir + "/client.key";
  const std::string old_cert = read_file(test_certs().client_cert);
  const std::string old_key = read_file(test_certs().client_key);
  write_file(cc.cert_path, old_cert, 0644);
  write_file(cc.key_path, old_key, 0600);
  DeviceSession device(server, cc);
  ASSERT_TRUE(wait_sent(server, "version", 0));

  std::string reply;
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    const std::string big(10000, 'A');
    reply = issue(server, R"({"contents":{"cert":")" + big + R"(","key":"new key"}})", "p-1");
  }
  EXPECT_EQ(reply, kOkay);
  // Never half a certificate: the one that did not fit is not written at all.
  const std::string cert = read_file(cc.cert_path);
  EXPECT_EQ(cert.size(), old_cert.size());
  EXPECT_TRUE(cert == old_cert) << "the certificate file changed";
  EXPECT_EQ(read_file(cc.key_path), "new key");
  EXPECT_EQ(entries(dir), (std::set<std::string>{"client.pem", "client.key"}));
}

}  // namespace
}  // namespace zel_test
