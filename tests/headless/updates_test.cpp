// Updates by hand through brunq-headless: the stand-in serves a release feed and a minisign-signed package
// over HTTPS (a test authority); the release key is the test's own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "standin/standin.h"
#include "support/headless.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

void run_quietly(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

TEST(HeadlessUpdates, ACheckByHandDownloadsOnceAndAnnouncesTheRelease) {
  TempDir dir;
  auto certificates = standin::make_test_certificates(dir.path());
  standin::Standin standin(standin::Options{.cert_file = certificates.cert_file, .key_file = certificates.key_file});
  standin.start();
  run_quietly("minisign -G -W -p " + (dir / "key.pub").string() + " -s " + (dir / "key.sec").string());
  const std::string package = "release 0.3.1";
  write_text(dir / "package", package);
  run_quietly("minisign -S -s " + (dir / "key.sec").string() + " -m " + (dir / "package").string() + " -t 'brunq'");
  json feed = {{"version", "0.3.1"},
               {"platforms",
                {{"linux-x86_64", {{"url", standin.base_url() + "/packages/brunq"},
                                   {"signature", base::base64_encode(read_text(dir / "package.minisig"))}}}}}};
  standin.route("GET", "/releases/linux/latest.json", standin::Reply::with_json(200, feed));
  standin.route("GET", "/packages/brunq", standin::Reply::with_text(200, package));

  Headless app(Headless::Options{.env = {{"BRUNQ_RELEASE_HOST", standin.base_url()},
                                         {"BRUNQ_TEST_CA_FILE", certificates.ca_file.string()},
                                         {"BRUNQ_TEST_UPDATE_KEY", base::base64_encode(read_text(dir / "key.pub"))},
                                         {"APPIMAGE", ""}}});
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://update-ready"}, {"handler", 1}}));
  EXPECT_EQ(app.invoke("pending_update"), json(nullptr));
  EXPECT_EQ(app.invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));
  auto ready = app.wait_event("brunq://update-ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["payload"], json({{"version", "0.3.1"}}));
  EXPECT_EQ(app.invoke("pending_update"), json({{"version", "0.3.1"}}));

  // Found again: no second download and no second event.
  EXPECT_EQ(app.invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));
  EXPECT_EQ(standin.count("GET", "/packages/brunq"), 1u);
  EXPECT_EQ(app.events("brunq://update-ready").size(), 1u);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test
