/*
 * Takes a device removal through its stages and keeps the page's set of IDs in step with them.
 * remove() asks, start() sends the request and finished() takes the answer; an accepted removal
 * then waits until dropGone() finds the device missing from the snapshot or its timer runs out. An
 * ID is in removing_ from the send to the end of that wait, and in waiting_ just for the wait
 * itself, so waiting_ holds no ID that removing_ lacks. Each snapshot change also recomputes the
 * footer, which is signalled when its text differs.
 */
#include "app/pages/computers_controller.h"

#include <memory>

#include <QDesktopServices>
#include <QPointer>

#include "app/support/desktop.h"
#include "app/support/scope.h"

namespace tdx::app {

ComputersController::ComputersController(AppModel& model, Settings settings, QObject* parent)
    : QObject(parent), model_(model), settings_(settings) {
  footer_ = footerFor(model_.snap());
  connect(&model_, &AppModel::snapChanged, this, [this] {
    if (QString now = footerFor(model_.snap()); now != footer_) {
      footer_ = std::move(now);
      emit footerChanged();
    }
    dropGone();
  });
}

ComputersController* ComputersController::create(QQmlEngine*, QJSEngine* js) {
  Scope& s = Scope::of(js);
  return s.model ? new ComputersController(*s.model) : nullptr;
}

// The order of the tests decides: "darwin-laptop" gives the laptop, "darwin-server" the desktop
// because the darwin test comes before the server one, "linux-server" the rack, and a label that
// matches nothing "pc". A missing or empty label gives the desktop, not "pc".
std::string ComputersController::platformSymbol(const std::optional<std::string>& platform) {
  if (!platform || platform->empty()) return "desktopcomputer";
  const std::string& p = *platform;
  if (p.ends_with("phone")) return "iphone";
  if (p.ends_with("tablet")) return "ipad";
  if (p.starts_with("darwin") && p.ends_with("laptop")) return "laptopcomputer";
  if (p.starts_with("darwin")) return "desktopcomputer";
  if (p.ends_with("laptop")) return "laptopcomputer";
  if (p.ends_with("server")) return "server.rack";
  return "pc";
}

QString ComputersController::footerFor(const Snapshot& snap) {
  if (snap.account && snap.account->display && !snap.account->display->empty())
    return "Computers signed in as " + QString::fromStdString(*snap.account->display) +
           ". Files go from one to another directly.";
  return "Computers signed in to your account. Files go from one to another directly.";
}

QStringList ComputersController::removingList() const {
  QStringList out;
  for (const std::string& id : removing_) out.push_back(QString::fromStdString(id));
  return out;
}

QVariantMap ComputersController::removingMap() const {
  QVariantMap out;
  for (const std::string& id : removing_) out.insert(QString::fromStdString(id), true);
  return out;
}

void ComputersController::remove(const QString& qid) {
  const std::string id = qid.toStdString();
  if (removing_.count(id)) return;
  for (const Device& d : model_.snap().deviceList()) {
    if (d.id != id || d.isThis()) continue;
    // The question outlives this page when the user leaves it before answering.
    QPointer<ComputersController> self(this);
    model_.session().confirm("Remove " + QString::fromStdString(d.name) + " from your account?",
                   "It's signed out and can sign in again later.", "Remove",
                   [self, id] {
                     if (self) self->start(id);
                   },
                   /*destructive=*/true);
    return;
  }
}

void ComputersController::start(const std::string& id) {
  // remove() looks at removing_ before the question is answered, so this insert is what keeps a
  // second yes for the same ID from sending again.
  if (!removing_.insert(id).second) return;
  emit removingChanged();
  // The closing callback gets no result, so the work leaves it in a flag that both lambdas own.
  auto failed = std::make_shared<bool>(false);
  QPointer<ComputersController> self(this);
  model_.session().run(
      this,
      [id, failed]() -> CoreResult<void> {
        if (Core::send("remove_device", {{"id", id}})) return {};
        // The core's own sentence is not shown: the alert's title says it all.
        *failed = true;
        return std::unexpected(CoreError{""});
      },
      [self, id, failed] {
        if (self) self->finished(id, *failed);
      },
      kFailedTitle);
}

void ComputersController::finished(const std::string& id, bool failed) {
  if (failed) {
    removing_.erase(id);
    emit removingChanged();
    return;
  }
  // Accepted: the row goes when the service's new device list arrives.
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this, id] {
    stopWaiting(id);
    // The device is still listed after the limit, so its row goes back to normal and the removal
    // can be asked for again.
    if (removing_.erase(id)) emit removingChanged();
  });
  timer->start(settings_.goneWait);
  waiting_[id] = timer;
  // The new list may have arrived before the answer, when the ID was not yet in waiting_ and
  // dropGone() passed it over. Without this call the row could wait out the whole limit.
  dropGone();
}

void ComputersController::stopWaiting(const std::string& id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  // This can run inside the timer's own timeout, where deleting it at once would destroy the
  // sender in the middle of its signal.
  it->second->deleteLater();
  waiting_.erase(it);
}

void ComputersController::dropGone() {
  bool changed = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // A copy, and the iterator moves on first, because stopWaiting() erases this entry and its key
    // with it.
    const std::string id = it->first;
    ++it;
    bool listed = false;
    for (const Device& d : model_.snap().deviceList()) listed = listed || d.id == id;
    if (listed) continue;
    stopWaiting(id);
    // The erase stands left of the "or" so that it still runs once an earlier ID has set changed.
    changed = removing_.erase(id) > 0 || changed;
  }
  if (changed) emit removingChanged();
}

void ComputersController::openOtherDevices() { QDesktopServices::openUrl(Links::otherDevices()); }

}  // namespace tdx::app
