// With every log switched on, the encryption secret and a private key handed over by
// the cloud never show up in what the process prints.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "clips/clip_recorder.h"
#include "support/certs.h"
#include "support/cloud_server.h"
#include "support/device_session.h"
#include "upload/shared_emulator.h"
#include "upload/upload_test_util.h"
#include "zel/upload.h"

namespace clip_test {
namespace {

using namespace std::chrono_literals;

// Sends standard output and standard error of the whole process to one file.
class CaptureOutput {
 public:
  CaptureOutput() : path_(zel_test::make_temp_dir("zel-secrets-") + "/out.txt") {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  std::string finish() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    std::ifstream in(path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST(Secrets, NeverPrintedEvenWithDebugOutput) {
  auto& em = upload_test::emulator();
  ASSERT_TRUE(em.ensure_running()) << em.error;
  ASSERT_TRUE(em.az.create_container("00aabbccddee"));
  const std::string secret = "Sup3r-s3cret-clip-passw0rd";
  const std::string key_marker = "PRIVATEKEYMATERIALXYZ0123456789abcdef";
  const std::string new_key = "-----BEGIN PRIVATE KEY-----\\n" + key_marker + "\\n-----END PRIVATE KEY-----\\n";

  std::string dir = zel_test::make_temp_dir("zel-secret-certs-");
  const zel_test::TestCerts& certs = zel_test::test_certs();
  upload_test::write_file(dir + "/client.pem", upload_test::read_file(certs.client_cert));
  upload_test::write_file(dir + "/client.key", upload_test::read_file(certs.client_key));

  setenv("ZEL_DEBUG", "1", 1);
  CaptureOutput capture;
  ClipRecorder rec;
  {
    zel_test::CloudServer server;
    server.set("{\"auto_storage\":true,\"auto_ack\":true,\"storage_account\":\"devstoreaccount1\","
               "\"storage_token\":\"" + em.az.account_sas() + "\",\"storage_secret\":\"" + secret + "\"}");
    zel::CloudConnect cc = zel_test::connect_params(server);
    cc.mac_address = "00AABBCCDDEE";
    cc.cert_path = dir + "/client.pem";
    cc.key_path = dir + "/client.key";
    zel_test::DeviceSession device(server, cc);
    std::string path = upload_test::make_clip("secret.mp4", 5000, 11);
    zel::ClipInfo clip;
    clip.path = path;
    clip.camera_mac = "0a1b2c3d4e5f";
    clip.start_time = 1614700000;
    clip.end_time = 1614700060;
    clip.size = 5000;
    clip.callback = rec.callback();
    zel::Upload::upload_clip(clip);
    rec.wait_for_final(30s);
    server.request("issueCertificate", "{\"contents\":{\"key\":\"" + new_key + "\"}}", "cert-1");
    server.wait_for_reply("cert-1", 5s);
  }
  std::string out = capture.finish();
  unsetenv("ZEL_DEBUG");

  ASSERT_EQ(rec.states().back(), zel::CLIP_CONFIRMED);
  EXPECT_NE(upload_test::read_file(dir + "/client.key").find(key_marker), std::string::npos);
  EXPECT_NE(out.find("Attempting to connect to messaging server..."), std::string::npos)
      << "debug output was expected";
  // Dumps of received frames would show the key as hex bytes.
  EXPECT_EQ(out.find("50 52 49 56 41 54 45 4B"), std::string::npos) << "the key was dumped";
  EXPECT_EQ(out.find(secret), std::string::npos) << "the clip secret was printed";
  EXPECT_EQ(out.find(key_marker), std::string::npos) << "the private key was printed";
}

}  // namespace
}  // namespace clip_test
