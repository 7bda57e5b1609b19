// The update controller over the real core, with tdxservice serving a signed
// list of releases and the package: an offer shows, downloads, is verified
// and handed to the (stand-in) package installer; "auto" downloads by itself
// and says it is ready; "off" hides the offer; a package that does not match
// its release, or a list signed by another key, never reaches the installer.
#include <gtest/gtest.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "app/model/app_model.h"
#include "app/model/updates.h"
#include "app/support/crash.h"
#include "app/tests/app_test_util.h"
#include "bridge/bridge.h"
#include "core/facade/app.h"
#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "tests/support/service_proc.h"

namespace tdx::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test's signing key; the core is told to trust it instead of its own.
struct KeyPair {
  uint8_t seed[32];
  uint8_t pub[32];
  explicit KeyPair(uint8_t fill) {
    std::fill(std::begin(seed), std::end(seed), fill);
    ed25519_sha512_public_key(pub, seed);
  }
  std::string publicB64() const { return base64Encode(std::span<const uint8_t>(pub, 32)); }
  std::string sign(const std::string& msg) const {
    uint8_t sig[64];
    ed25519_sha512_sign(pub, seed, msg.size(), reinterpret_cast<const uint8_t*>(msg.data()), sig);
    return base64Encode(std::span<const uint8_t>(sig, 64)) + "\n";
  }
};
const KeyPair kTestKey(7);
const KeyPair kOtherKey(8);

std::string sha256Hex(const std::string& s) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
  uint8_t d[32];
  sha256_digest(&c, 32, d);
  return hexEncode(d);
}

std::string readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// Records what it was given instead of opening the software installer.
struct RecordingInstaller : PackageInstaller {
  std::vector<QString> opened;
  std::vector<std::string> contents;
  bool open(const QString& path) override {
    opened.push_back(path);
    contents.push_back(readAll(path));
    return true;
  }
};

// A release on the download host and a started application on the real core.
class UpdateFlow : public ::testing::Test {
 protected:
  const std::string package = "!<arch>\n" + std::string(200000, 'd') + "tandrelle 99.0";
  const std::string packageName = "tandrelle_99.0_amd64.deb";

  void SetUp() override {
    tdx::test::writeText(files_.sub(packageName), package);
    tdx::test::writeText(files_.sub("other.deb"), "another machine's package");
    ASSERT_FALSE(server_.base().empty());
    setenv("TDX_APPCAST", (server_.base() + "/manifest.json").c_str(), 1);
    Updates::feedAddressFromEnvironment();
    setenv("TDX_DATA", data_.path().toUtf8().constData(), 1);
    setenv("TDX_NO_LISTEN", "1", 1);
    bridge::testing::setAppSettings([](AppSettings& s) {
      s.updates.publicKey = kTestKey.publicB64();
      s.updates.firstWait = 10ms;
      s.updates.fetchLimit = 10s;
    });
  }
  void TearDown() override {
    if (model_) model_->session().stop();
    model_.reset();
    bridge::testing::setAppSettings({});
    unsetenv("TDX_APPCAST");
    unsetenv("TDX_MANIFEST");
    unsetenv("TDX_DATA");
  }

  // The list of release 99.0: another machine's package first, then this one's.
  void publish(const std::string& sha, const KeyPair& key = kTestKey) {
    std::string otherArch = std::string(Crash::arch()) == "arm64" ? "x86_64" : "arm64";
    Json files = Json::array();
    files.push_back(Json{{"os", "linux"}, {"arch", otherArch}, {"kind", "deb"}, {"file", "other.deb"},
                         {"url", server_.base() + "/other.deb"}, {"size", 25}, {"sha256", sha256Hex("x")}});
    files.push_back(Json{{"os", "linux"}, {"arch", Crash::arch()}, {"kind", "deb"}, {"file", packageName},
                         {"url", server_.base() + "/" + packageName}, {"size", int64_t(package.size())},
                         {"sha256", sha}});
    std::string list = dumpJson(Json{{"app", "tandrelle"}, {"version", "99.0"}, {"notes", "Faster."}, {"files", files}});
    tdx::test::writeText(files_.sub("manifest.json"), list);
    tdx::test::writeText(files_.sub("manifest.json.sig"), key.sign(list));
  }

  Updates& start() {
    model_ = std::make_unique<AppModel>();
    model_->updates().setInstaller(&installer_);
    model_->session().start();
    EXPECT_FALSE(model_->session().startError());
    return model_->updates();
  }

  bool offered() {
    return test::eventually([&] { return model_->updates().stage() != Updates::Stage::none; }, 30s);
  }
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_.path().toStdString() + "/updates", ec))
      out.push_back(e.path().filename().string());
    return out;
  }
  std::string log() { return readAll(data_.path() + "/tandrelle.log"); }

  tdx::test::TempDir files_;
  tdx::test::TempDir serviceData_;
  tdx::test::ServiceProc server_{serviceData_.path(), "127.0.0.1:0", "", {"--updates", files_.path()}};
  QTemporaryDir data_;
  RecordingInstaller installer_;
  std::unique_ptr<AppModel> model_;
};

TEST_F(UpdateFlow, AnOfferShowsDownloadsIsVerifiedAndHandedToTheInstaller) {
  publish(sha256Hex(package));
  Updates& u = start();
  ASSERT_TRUE(offered());
  EXPECT_EQ(u.mode(), "tell");
  EXPECT_EQ(u.line(), "Tandrelle 99.0 is available.");
  EXPECT_TRUE(u.canUpdateNow());
  EXPECT_EQ(u.stage(), Updates::Stage::offered);  // "tell" waits for the user
  EXPECT_TRUE(downloads().empty());

  u.updateNow();
  ASSERT_TRUE(test::eventually([&] { return !installer_.opened.empty(); }, 60s)) << u.error();
  ASSERT_EQ(installer_.opened.size(), 1u);
  EXPECT_EQ(installer_.opened[0], data_.path() + "/updates/" + QString::fromStdString(packageName));
  EXPECT_TRUE(installer_.contents[0] == package);
  EXPECT_EQ(u.stage(), Updates::Stage::handedOver);
  EXPECT_EQ(u.line(), "Tandrelle 99.0 is ready to install.");
}

TEST_F(UpdateFlow, AutoDownloadsByItselfOffHidesTheOffer) {
  publish(sha256Hex(package));
  Updates& u = start();
  ASSERT_TRUE(offered());
  EXPECT_EQ(u.stage(), Updates::Stage::offered);

  // The account page sets the mode from a background action; the mode
  // reaches the controller on the main thread.
  QThread* mainThread = QThread::currentThread();
  bool offMain = false;
  QObject::connect(&u, &Updates::changed, &u, [&] { offMain |= QThread::currentThread() != mainThread; },
                   Qt::DirectConnection);
  CoreResult<void> set;
  std::thread([&] { set = u.set("auto"); }).join();
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_TRUE(test::eventually([&] { return u.stage() == Updates::Stage::ready; }, 60s)) << u.error();
  EXPECT_FALSE(offMain);
  EXPECT_EQ(u.mode(), "auto");
  EXPECT_EQ(u.line(), "Tandrelle 99.0 is ready to install.");
  EXPECT_TRUE(installer_.opened.empty());  // ready, not opened unasked
  EXPECT_EQ(downloads(), std::vector<std::string>{packageName});

  // A mode the core does not know changes nothing.
  EXPECT_EQ(test::offMain([&] { return u.set("sometimes"); }).error().message, "unknown update setting");
  EXPECT_EQ(u.mode(), "auto");

  ASSERT_TRUE(test::offMain([&] { return u.set("off"); }));
  ASSERT_TRUE(test::eventually([&] { return u.stage() == Updates::Stage::none && !model_->snap().update; }, 30s));
  EXPECT_EQ(u.line(), "");
  EXPECT_FALSE(u.canUpdateNow());
  EXPECT_EQ(model_->snap().updateMode(), "off");
  EXPECT_TRUE(installer_.opened.empty());
}

TEST_F(UpdateFlow, APackageThatDoesNotMatchItsReleaseIsNeverHandedOver) {
  // The list promises other bytes than the host serves.
  publish(sha256Hex(package + "tampered"));
  Updates& u = start();
  ASSERT_TRUE(offered());
  u.updateNow();
  ASSERT_TRUE(test::eventually([&] { return u.stage() == Updates::Stage::failed; }, 60s));
  EXPECT_EQ(u.error(), "the download doesn't match the release");
  EXPECT_EQ(u.line(), "Tandrelle 99.0 could not be downloaded: the download doesn't match the release");
  EXPECT_TRUE(installer_.opened.empty());
  EXPECT_TRUE(downloads().empty());  // no package and no part of one
}

TEST_F(UpdateFlow, AVerifiedPackageChangedOnDiskSinceIsRemovedNotHandedOver) {
  publish(sha256Hex(package));
  Updates& u = start();
  ASSERT_TRUE(offered());
  ASSERT_TRUE(test::offMain([&] { return u.set("auto"); }));
  ASSERT_TRUE(test::eventually([&] { return u.stage() == Updates::Stage::ready; }, 60s)) << u.error();
  tdx::test::writeText(data_.path().toStdString() + "/updates/" + packageName, package + "x");
  u.updateNow();
  EXPECT_EQ(u.stage(), Updates::Stage::failed);
  EXPECT_TRUE(installer_.opened.empty());
  EXPECT_TRUE(downloads().empty());
}

TEST_F(UpdateFlow, AListSignedByAnotherKeyOffersNothing) {
  publish(sha256Hex(package), kOtherKey);
  Updates& u = start();
  ASSERT_TRUE(test::eventually([&] { return log().find("the download list's signature doesn't match") != std::string::npos; },
                               30s));
  test::eventually([] { return false; }, 300ms);  // a snapshot or two later
  EXPECT_FALSE(model_->snap().update);
  EXPECT_EQ(u.stage(), Updates::Stage::none);
  EXPECT_EQ(u.line(), "");
  u.updateNow();
  EXPECT_TRUE(installer_.opened.empty());
}

}  // namespace
}  // namespace tdx::app
