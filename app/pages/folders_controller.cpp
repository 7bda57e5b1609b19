/*
 * Carries out the folder page's actions as chains of callbacks: a dialog, a question or a request
 * to the core ends in a lambda that starts the next step. The snapshot can change between two
 * steps, so the lambdas hold copies of IDs, paths and labels and read the folder list afresh where
 * they need it. The warning is worked out in updateWarning() alone, which runs at construction, on
 * each snapshot change and once from a timer.
 */
#include "app/pages/folders_controller.h"

#include "app/model/app_model.h"
#include "app/support/file_manager.h"
#include "app/support/folder_access.h"
#include "app/support/folder_chooser.h"
#include "app/support/format.h"
#include "app/support/scope.h"
#include "app/support/tooling.h"
#include "app/support/utf8.h"

namespace tdx::app {

namespace {

constexpr auto kWarnAfter = std::chrono::seconds(8);  // the service has had its chance to connect

// Trailing slashes are dropped first, so "/home/a/Photos/" gives "Photos" and not an empty name.
// The root itself gives an empty one.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.substr(p.rfind('/') + 1);
}

// Null for an ID the snapshot does not list. Use the pointer at once: stop() and allowAccess()
// copy the fields that their callbacks need.
const Folder* folderById(const AppModel& model, const QString& id) {
  for (const Folder& f : model.snap().folderList())
    if (q(f.id) == id) return &f;
  return nullptr;
}

}  // namespace

FoldersController::FoldersController(AppModel& model, FolderChooser* chooser, FileManager* files, QObject* parent)
    : QObject(parent), model_(model), chooser_(chooser), files_(files) {
  connect(&model_, &AppModel::snapChanged, this, &FoldersController::updateWarning);
  // The page warns once the start is long enough ago, without waiting for a snapshot.
  warningTimer_.setSingleShot(true);
  connect(&warningTimer_, &QTimer::timeout, this, &FoldersController::updateWarning);
  // The time still missing from the eight seconds, counted from the session's start and not from
  // this page's: three seconds in, the timer gets 5050 ms. Ten seconds in, the rest is negative
  // and is raised to 0, which leaves 50 ms.
  auto left = kWarnAfter - (model_.session().clock().mono() - model_.session().startedAt());
  warningTimer_.start(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 50);
  updateWarning();
}

FoldersController* FoldersController::create(QQmlEngine*, QJSEngine* js) {
  Scope& s = Scope::of(js);
  if (!s.model) return nullptr;
  return new FoldersController(*s.model, s.chooser, s.files);
}

void FoldersController::updateWarning() {
  const Snapshot& snap = model_.snap();
  const Session& session = model_.session();
  // Nobody is warned while signed out. Because the time counts from the session's start, a
  // connection lost later shows the warning with the next snapshot, without another eight seconds
  // of grace.
  bool show = snap.signedIn && !snap.service.connected && session.clock().mono() - session.startedAt() > kWarnAfter;
  if (show == showWarning_) return;
  showWarning_ = show;
  emit showWarningChanged();
}

void FoldersController::setChecking(bool on) {
  if (on == checking_) return;
  checking_ = on;
  emit checkingChanged();
}

void FoldersController::add() {
  if (!chooser_) return;
  FolderRequest request{.title = "Choose a folder to keep the same on your other computers.",
                        .acceptLabel = "Sync This Folder",
                        .startDir = Switches::current().addFolderStart().value_or(FolderAccess::home()),
                        .canCreate = true};
  chooser_->choose(request, [this](std::optional<std::string> folder) {
    if (folder) added(*folder);
  });
}

// The local test comes first, so a refused path is neither granted nor sent to the core. After
// that a problem from the core ends the add, while a note only puts a question before it.
void FoldersController::added(const std::string& path) {
  QString name = q(lastComponent(path));
  if (auto refusal = FolderAccess::problem(path)) {
    model_.session().show("This folder can't be synced", q(*refusal));
    return;
  }
  FolderAccess::grant(path);
  setChecking(true);
  model_.session().ask<CoreResult<FolderCheck>>(
      this,
      [path] { return Core::call<FolderCheck>("check_folder", {{"path", path}}); },
      [this, path, name](CoreResult<FolderCheck> check) {
        // Cleared before any of the returns below, so the page stops showing the check whatever
        // the answer was.
        setChecking(false);
        if (!check) return;  // the core could not tell: the add ends quietly
        if (!check->problem.empty()) {
          model_.session().show("This folder can't be synced", q(check->problem));
          return;
        }
        // Holds its own copy of the path, since the user may answer the question long after this
        // callback has returned.
        auto addIt = [this, path] {
          model_.session().run(this, [path] { return Core::send("add_folder", {{"path", path}}); });
        };
        if (!check->note.empty()) {
          model_.session().confirm("Sync “" + name + "”?", q(check->note), "Sync", addIt);
          return;
        }
        addIt();
      });
}

void FoldersController::stop(const QString& folderId) {
  const Folder* f = folderById(model_, folderId);
  if (!f) return;
  std::string id = f->id;
  model_.session().confirm(
      "Stop syncing “" + q(f->label) + "” on this computer?",
      "The files stay in the folder on this computer. Your other computers keep their copies and go on syncing with "
      "each other.",
      "Stop Syncing",
      [this, id] {
        model_.session().run(this, [id] { return Core::send("remove_folder", {{"id", id}}); },
                   [this] {
                     // Read when the request has ended, so a folder that entered the snapshot
                     // while the question was open keeps its grant too.
                     std::vector<std::string> keep;
                     for (const Folder& f : model_.snap().folderList()) keep.push_back(f.path);
                     FolderAccess::prune(keep);
                     model_.refreshRows();
                   });
      },
      true);
}

void FoldersController::allowAccess(const QString& folderId) {
  const Folder* f = folderById(model_, folderId);
  if (!f || !chooser_) return;
  std::string path = f->path;
  QString label = q(f->label);
  FolderRequest request{.title = "Choose “" + label + "” so Tandrelle can keep syncing it.",
                        .acceptLabel = "Allow Access",
                        .startDir = path,
                        .canCreate = false};
  chooser_->choose(request, [this, path, label](std::optional<std::string> picked) {
    if (!picked) return;
    // covers() is given just the synced folder's path, so the picked folder has to be granted
    // before it can count. Picking "/home/a" for "/home/a/Photos" is fine; picking a sibling
    // brings the message.
    FolderAccess::grant(*picked);
    if (!FolderAccess::covers(path))
      model_.session().show("That's a different folder",
                  "Choose “" + label + "” at " + q(Format::path(path)) + ", or a folder that contains it.");
    model_.refreshRows();
  });
}

// Does nothing for an unlisted ID or when there is no file manager.
void FoldersController::showInFileManager(const QString& folderId) {
  if (const Folder* f = folderById(model_, folderId); f && files_) files_->open(f->path);
}

}  // namespace tdx::app
