/*
 * Follows the update offer in each snapshot through a small set of stages, from offered through
 * downloading and ready to handed over, or to failed. Nothing reacts until start() has run; after
 * that, each snapshot and each change of mode goes through snapshotChanged(), which alone sets or
 * drops the offer. download() asks the core on the worker thread and posts the result back to
 * downloaded(), which checks that the offer is still the one asked about. The main thread owns all
 * the fields, so a background task works on copies taken when it was queued.
 */
#include "app/model/updates.h"

#include <cstdlib>

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "app/model/app_model.h"
#include "app/support/crash.h"
#include "app/support/scope.h"

namespace tdx::app {

namespace {

class DesktopInstaller : public PackageInstaller {
 public:
  bool open(const QString& path) override { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }
};

// The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

PackageInstaller& PackageInstaller::desktop() {
  static DesktopInstaller d;
  return d;
}

Updates::Updates(AppModel& model, std::string downloadDir)
    : QObject(nullptr), model_(model), dir_(std::move(downloadDir)), installer_(&PackageInstaller::desktop()) {
  // With one thread the tasks run one at a time, in the order they were queued.
  downloads_.pool().setMaxThreadCount(1);
  connect(&model_, &AppModel::snapChanged, this, &Updates::snapshotChanged);
}

// The tasks capture `this`, so they must end before the fields go. A download still running holds
// up the destruction.
Updates::~Updates() { downloads_.waitForDone(); }

Updates* Updates::create(QQmlEngine*, QJSEngine* js) {
  AppModel* model = Scope::of(js).model;
  return model ? keptByOwner(&model->updates()) : nullptr;
}

std::string Updates::current() { return appVersion(); }

std::optional<std::string> Updates::offerLine(const Snapshot& snap) {
  if (!supported() || !snap.update) return std::nullopt;
  return "Tandrelle " + snap.update->version + " is available.";
}

void Updates::feedAddressFromEnvironment() {
  // The last argument replaces a TDX_MANIFEST that is already set.
  if (const char* feed = std::getenv("TDX_APPCAST")) ::setenv("TDX_MANIFEST", feed, 1);
}

Params Updates::downloadParams(const std::string& dir) {
  return {{"os", Crash::kSystem}, {"arch", Crash::arch()}, {"kind", "deb"}, {"dir", dir}};
}

void Updates::start(const std::string& mode) {
  if (!supported() || started_) return;
  // Set before applyMode(), which ignores calls until then. A second start() is dropped along with
  // its mode; later changes go through set().
  started_ = true;
  // On the downloads' one thread: the checks start before any download is asked for.
  downloads_.start([version = current()] { (void)Core::send("start_update_checks", {{"version", version}}); });
  applyMode(mode);
}

CoreResult<void> Updates::set(const std::string& mode) {
  auto r = Core::send("set_update_mode", {{"mode", mode}});
  // The core is told first, so after a failure the mode and the stage here stay as they were.
  if (!r) return r;
  // The account page sends it from a background action; what the mode
  // changes belongs to the main thread.
  callOn(this, [this, mode] { applyMode(mode); });
  return {};
}

void Updates::applyMode(const std::string& mode) {
  if (!started_) return;
  mode_ = mode;
  // Judges the current offer under the new mode at once: "auto" downloads a waiting offer without
  // another snapshot, and "off" drops it.
  snapshotChanged();
  emit changed();
}

void Updates::snapshotChanged() {
  if (!started_) return;
  const auto& offered = model_.snap().update;
  if (mode_ == "off" || !offered) {
    offer_.reset();
    handOverWhenReady_ = false;
    setStage(Stage::none);
    return;
  }
  // Only the version tells offers apart. If 2.2 appears while 2.1 downloads, the stage goes back
  // to offered, and in "auto" the download of 2.2 queues behind 2.1. When 2.1 arrives, its version
  // no longer matches and downloaded() removes it.
  if (!offer_ || offer_->version != offered->version) {
    offer_ = offered;
    path_.clear();
    error_.clear();
    handOverWhenReady_ = false;
    setStage(Stage::offered);
  } else {
    offer_ = offered;  // the same release; its files may have been filled in
  }
  // A failed stage doesn't count here, so "auto" doesn't repeat a failed download with every
  // snapshot.
  if (mode_ == "auto" && stage_ == Stage::offered) download();
}

void Updates::updateNow() {
  if (!started_ || !offer_) {
    // No checks run here (the core did not open): the product's download page.
    if (downloadPage_.isValid()) QDesktopServices::openUrl(downloadPage_);
    return;
  }
  switch (stage_) {
    case Stage::ready:
    case Stage::handedOver:
      handOver();
      break;
    case Stage::downloading:
      // Only noted: downloaded() hands the package over when it arrives.
      handOverWhenReady_ = true;
      break;
    case Stage::offered:
    case Stage::failed:
      handOverWhenReady_ = true;
      download();
      break;
    case Stage::none:
      break;
  }
}

void Updates::download() {
  if (stage_ == Stage::downloading || !offer_) return;
  error_.clear();
  setStage(Stage::downloading);
  // Copied for the way back, where downloaded() compares it with the offer of that moment.
  std::string version = offer_->version;
  downloads_.start([this, version, params = downloadParams(dir_)] {
    auto result = Core::call<DownloadedUpdate>("download_update", params);
    postTo(this, [this, version, result = std::move(result)] { downloaded(version, result); });
  });
}

void Updates::downloaded(const std::string& version, CoreResult<DownloadedUpdate> result) {
  if (stage_ != Stage::downloading || !offer_ || offer_->version != version) {
    // The offer went away or changed while the file came in: nobody wants it.
    if (result) QFile::remove(QString::fromStdString(result->path));
    return;
  }
  if (!result) {
    handOverWhenReady_ = false;
    fail(result.error().message);
    return;
  }
  path_ = result->path;
  setStage(Stage::ready);
  if (handOverWhenReady_) handOver();
}

void Updates::handOver() {
  handOverWhenReady_ = false;
  // The core checked the file as it arrived; it is checked again here, as
  // it may have lain on disk since, and is never handed over unchecked.
  if (path_.empty() || !matches(path_)) {
    if (!path_.empty()) QFile::remove(QString::fromStdString(path_));
    path_.clear();
    fail("the download doesn't match the release");
    return;
  }
  QString path = QString::fromStdString(path_);
  // When nothing opens the package, its folder is shown instead. The stage moves on either way,
  // and another "Update Now" repeats the handover.
  if (!installer_->open(path)) QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
  setStage(Stage::handedOver);
}

void Updates::fail(const std::string& why) {
  // Written before the stage changes, because setStage() emits `changed` and line() then reads the
  // reason.
  error_ = why;
  setStage(Stage::failed);
  emit changed();
}

std::optional<std::string> Updates::expectedDigest() const {
  if (!offer_ || !offer_->files) return std::nullopt;
  for (const auto& f : *offer_->files) {
    if (f.os.value_or("") != Crash::kSystem || f.kind.value_or("") != "deb") continue;
    std::string arch = f.arch.value_or("");
    if (arch != Crash::arch() && arch != "universal") continue;
    // The first entry that fits decides: without a digest the search ends instead of trying later
    // entries.
    if (!f.sha256 || f.sha256->empty()) return std::nullopt;
    return lower(*f.sha256);
  }
  return std::nullopt;
}

bool Updates::matches(const std::string& path) const {
  auto want = expectedDigest();
  if (!want) return false;
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return false;
  QCryptographicHash sha(QCryptographicHash::Sha256);
  if (!sha.addData(&f)) return false;
  // toHex() gives lower-case digits, which is why expectedDigest() lowers the listed ones.
  return sha.result().toHex().toStdString() == *want;
}

void Updates::setStage(Stage s) {
  if (stage_ == s) return;
  stage_ = s;
  emit changed();
}

QString Updates::line() const {
  if (!offer_) return {};
  QString v = QString::fromStdString(offer_->version);
  switch (stage_) {
    case Stage::offered: return "Tandrelle " + v + " is available.";
    case Stage::downloading: return "Downloading Tandrelle " + v + "…";
    case Stage::ready:
    case Stage::handedOver: return "Tandrelle " + v + " is ready to install.";
    case Stage::failed: return "Tandrelle " + v + " could not be downloaded: " + QString::fromStdString(error_);
    case Stage::none: break;
  }
  return {};
}

bool Updates::canUpdateNow() const {
  // False while downloading, yet updateNow() still accepts a call then and remembers it.
  return stage_ == Stage::offered || stage_ == Stage::ready || stage_ == Stage::handedOver || stage_ == Stage::failed;
}

}  // namespace tdx::app
