#include "app/model/app_model.h"

#include <algorithm>

#include "app/model/updates.h"
#include "app/support/folder_access.h"
#include "app/support/format.h"
#include "app/support/scope.h"

namespace tdx::app {

AppModel::AppModel(Settings settings, Clock* clock, QObject* parent)
    : QObject(parent), session_(*this, settings, clock) {
  summary_ = summarize();
  updates_ = std::make_unique<Updates>(*this, session_.dataDir() + "/updates");
  // The status line reads "Could not start".
  connect(&session_, &Session::startErrorChanged, this, [this] {
    updateSummary();
    emit snapChanged();
  });
}

AppModel::~AppModel() {
  // The session's background work reaches the lists and the updates: it
  // ends before they go.
  session_.stop();
}

AppModel& AppModel::shared() {
  static AppModel* model = new AppModel();  // lives until the process ends
  return *model;
}

AppModel* AppModelForQml::create(QQmlEngine*, QJSEngine* js) { return keptByOwner(Scope::of(js).model); }

void AppModel::opened(std::optional<Snapshot> first) {
  if (first) {
    apply(*first);
    std::vector<std::string> keep;
    for (const Folder& f : snap_.folderList()) keep.push_back(f.path);
    FolderAccess::prune(keep);
  }
  updates_->start(snap_.updateMode());
}

void AppModel::apply(const Snapshot& snap) {
  session_.rereadNext();
  take(snap);
}

void AppModel::take(Snapshot snap) {
  int64_t previousCount = snap_.recovered;
  if (!(snap == snap_)) {
    snap_ = std::move(snap);
    updateSummary();
    emit snapChanged();
  }
  refreshRows();
  if (snap_.recovered != previousCount)
    reloadRecovered();
  else
    retryRecovered();
}

void AppModel::unchanged() {
  // Nothing new to read; the rows still follow the time ("last seen"), and
  // a recovered list that failed to load is tried again.
  refreshRows();
  retryRecovered();
}

void AppModel::retryRecovered() {
  // Files counted but none listed: the last reload failed or never ran.
  // One already on its way will answer; asking again would only queue more walks.
  const bool loading = recoveredAsked_ != recoveredAnswered_;
  if (snap_.recovered > 0 && recovered_.empty() && !loading) reloadRecovered();
}

void AppModel::reloadRecovered() {
  // The request walks every folder's trash: it runs in the background, and
  // of several reloads on their way only the last one asked is shown.
  const uint64_t asked = ++recoveredAsked_;
  session_.ask<CoreResult<RecoveredList>>(
      this, [] { return Core::call<RecoveredList>("recovered"); },
      [this, asked](CoreResult<RecoveredList> list) {
        recoveredAnswered_ = std::max(recoveredAnswered_, asked);
        if (asked == recoveredAsked_) setRecovered(list ? std::move(list->files) : std::vector<RecoveredFile>{});
      });
}

void AppModel::setRecovered(std::vector<RecoveredFile> files) {
  recovered_ = std::move(files);
  recoveredRows_.show(recovered_, session_.clock().nowMs());
  emit recoveredChanged();
}

void AppModel::updateSummary() {
  Summary now = summarize();
  std::swap(now, summary_);
  const Summary& was = now;
  if (summary_.statusLine != was.statusLine || summary_.statusTone != was.statusTone ||
      summary_.menuBarSymbol != was.menuBarSymbol)
    emit statusChanged();
  if (summary_.signedIn != was.signedIn) emit signedInChanged();
  if (summary_.deviceName != was.deviceName) emit deviceNameChanged();
  if (summary_.serviceConnected != was.serviceConnected) emit serviceConnectedChanged();
  if (summary_.recovered != was.recovered) emit recoveredCountChanged();
}

namespace {

struct Status {
  std::string line;
  Tone tone;
};

}  // namespace

static Status overall(const AppModel& m) {
  const Snapshot& s = m.snap();
  if (m.session().startError()) return {"Could not start", Tone::Problem};
  if (!s.signedIn) return {"Not signed in", Tone::Off};
  if (s.folderList().empty()) return {"No folders yet", Tone::Off};
  for (const Folder& f : s.folderList())
    if (f.status.starts_with("Syncing")) return {"Syncing", Tone::Busy};
  for (const Folder& f : s.folderList())
    if (f.status.starts_with("Problem") || f.missing.value_or(false)) return {"Needs attention", Tone::Problem};
  int64_t linked = 0;
  for (const Device& d : s.deviceList()) linked += isLinked(d.state);
  if (linked > 0) return {"Up to date · " + Format::count(linked, "computer") + " connected", Tone::Good};
  return {"Waiting for your other computers", Tone::Waiting};
}

AppModel::Summary AppModel::summarize() const {
  Status status = overall(*this);
  return {.statusLine = QString::fromStdString(status.line),
          .menuBarSymbol = status.tone == Tone::Problem ? "exclamationmark.arrow.triangle.2.circlepath"
                                                        : "arrow.triangle.2.circlepath",
          .deviceName = deviceNameText(),
          .statusTone = status.tone,
          .signedIn = signedIn(),
          .serviceConnected = serviceConnected(),
          .recovered = recoveredCount()};
}

void AppModel::refreshRows() {
  folders_.show(snap_.folderList());
  panelFolders_.show(snap_.folderList());
  offered_.show(snap_.offeredList());
  computers_.show(snap_.deviceList(), snap_.service.connected, session_.clock().nowMs());
}

}  // namespace tdx::app
