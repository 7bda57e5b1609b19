/*
 * Runs the sheet for joining a folder that another device offers. begin() fills it from the offer,
 * and sync() sends the path on to checkAndJoin(), by way of the folder dialog when access to it is
 * not yet granted. A refusal, local or from the core, is put in the sheet as its problem and
 * leaves it open; otherwise the join is sent and the sheet closes. open_, checking_ and folderId_
 * tell a late answer whether it still matters.
 */
#include "app/pages/join_controller.h"

#include <sys/stat.h>

#include "app/model/app_model.h"
#include "app/support/folder_access.h"
#include "app/support/folder_chooser.h"
#include "app/support/folder_label.h"
#include "app/support/scope.h"
#include "app/support/utf8.h"

namespace tdx::app {

namespace {

// The second loop stops at b, so a text of nothing but blanks gives an empty string and not a
// negative length. Blanks inside the path stay.
std::string trimBlanks(const QString& s) {
  qsizetype b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.mid(b, e - b).toStdString();
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// "/a/b" gives "/a", while "/a" and a name without a slash give "/". Each call shortens the path
// or reaches the root, which is why the loop in pickParent() ends.
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

JoinController::JoinController(AppModel& model, FolderChooser* chooser, QObject* parent)
    : QObject(parent), model_(model), chooser_(chooser) {}

JoinController* JoinController::create(QQmlEngine*, QJSEngine* js) {
  Scope& s = Scope::of(js);
  if (!s.model) return nullptr;
  return new JoinController(*s.model, s.chooser);
}

void JoinController::setPath(const QString& path) {
  if (path == path_) return;
  path_ = path;
  emit pathChanged();
}

bool JoinController::canSync() const { return !trimBlanks(path_).empty(); }

void JoinController::setProblem(const QString& text) {
  if (text == problem_) return;
  problem_ = text;
  emit problemChanged();
}

// An ID that is no longer offered leaves everything as it was. When the sheet is already open, its
// contents change without another openChanged.
void JoinController::begin(const QString& folderId) {
  for (const OfferedFolder& a : model_.snap().offeredList()) {
    if (q(a.id) != folderId) continue;
    folderId_ = folderId;
    label_ = q(a.label);
    from_ = q(a.from);
    emit folderChanged();
    setPath(q(FolderAccess::realPath(a.suggestedPath)));
    setProblem({});
    if (!open_) {
      open_ = true;
      emit openChanged();
    }
    return;
  }
}

void JoinController::close() {
  if (!open_) return;
  open_ = false;
  // With this cleared, an answer that comes after closing is dropped in checkAndJoin() and joins
  // nothing.
  checking_ = false;
  emit checkingChanged();
  emit openChanged();
}

void JoinController::sync() {
  if (!open_ || checking_ || !canSync()) return;
  std::string p = trimBlanks(path_);
  // Without access to the path, the user picks a parent folder, and the path built from that pick
  // replaces the typed one before the check.
  if (!FolderAccess::covers(p)) {
    pickParent("Sync Here", [this](std::optional<std::string> picked) {
      if (!picked) return;  // the sheet stays as it was
      setPath(q(*picked));
      checkAndJoin(*picked);
    });
    return;
  }
  checkAndJoin(p);
}

void JoinController::checkAndJoin(const std::string& p) {
  if (auto refusal = FolderAccess::problem(p)) {
    setProblem(q(*refusal));
    return;
  }
  checking_ = true;
  emit checkingChanged();
  // The sheet may turn to another folder while the check runs; this copy is what the answer is
  // compared with.
  QString id = folderId_;
  model_.session().ask<CoreResult<FolderCheck>>(
      this, [p] { return Core::call<FolderCheck>("check_folder", {{"path", p}}); },
      [this, p, id](CoreResult<FolderCheck> check) {
        if (!checking_ || id != folderId_) return;  // closed or another folder meanwhile
        checking_ = false;
        emit checkingChanged();
        // A failed check does not stop the join; the core checks again.
        if (check && !check->problem.empty()) {
          setProblem(q(check->problem));
          return;
        }
        std::string folder = id.toStdString();
        model_.session().run(this, [folder, p] { return Core::send("join_folder", {{"id", folder}, {"path", p}}); });
        // Closes without waiting for the outcome of the join, which works on its own copies of the
        // ID and path.
        close();
      });
}

void JoinController::choose() {
  pickParent("Choose", [this](std::optional<std::string> picked) {
    if (picked) setPath(q(*picked));
  });
}

void JoinController::pickParent(const QString& prompt, std::function<void(std::optional<std::string>)> then) {
  // No dialog counts as a cancelled one, so the caller's callback still runs.
  if (!chooser_) return then(std::nullopt);
  std::string start = path_.isEmpty() ? FolderAccess::home() : path_.toStdString();
  // The dialog opens at the nearest parent that exists: for "/home/a/Sync/Photos" without a "Sync"
  // folder, that is "/home/a". If only the root is left, it opens at home.
  start = parentOf(start);
  while (start != "/" && !exists(start)) start = parentOf(start);
  if (start == "/") start = FolderAccess::home();
  FolderRequest request{.title = "Choose where to keep “" + label_ + "”.",
                        .acceptLabel = prompt,
                        .startDir = start,
                        .canCreate = true};
  // The label came from another device: cleaned before it names a folder here.
  std::string name = cleanFolderLabel(label_.toStdString());
  chooser_->choose(request, [this, name, then = std::move(then)](std::optional<std::string> parent) {
    if (!parent) return then(std::nullopt);
    // The grant is for the parent, since the folder to be joined is named beneath it and may not
    // exist yet.
    FolderAccess::grant(*parent);
    setProblem({});
    std::string base = *parent;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The root becomes an empty base, so the result is "/Photos" and not "//Photos".
    then((base == "/" ? "" : base) + "/" + name);
  });
}

}  // namespace tdx::app
