/*
 * Passes the page's actions on to the model's session and the file manager. Restoring and deleting
 * each send the core a std::string copy of the path, and their callbacks then ask the model to
 * reload the recovered list, since nothing here edits the rows.
 */
#include "app/pages/recovered_controller.h"

#include "app/model/app_model.h"
#include "app/support/file_manager.h"
#include "app/support/scope.h"

namespace tdx::app {

RecoveredController::RecoveredController(AppModel& model, FileManager* files, QObject* parent)
    : QObject(parent), model_(model), files_(files) {}

RecoveredController* RecoveredController::create(QQmlEngine*, QJSEngine* js) {
  Scope& s = Scope::of(js);
  // The constructor binds a reference, so there must be a model; the file manager may be null and
  // is tested at each use.
  if (!s.model) return nullptr;
  return new RecoveredController(*s.model, s.files);
}

void RecoveredController::setRestoring(bool on) {
  if (on == restoring_) return;
  restoring_ = on;
  emit restoringChanged();
}

void RecoveredController::reload() { model_.reloadRecovered(); }

void RecoveredController::restore(const QString& path) {
  // A second restore is dropped, not queued, until the reply to the first clears the flag.
  if (restoring_) return;
  setRestoring(true);
  model_.session().ask<CoreResult<RestoreResult>>(
      this,
      [p = path.toStdString()] { return Core::call<RestoreResult>("restore_recovered", {{"path", p}}); },
      [this](CoreResult<RestoreResult> result) {
        // Cleared ahead of the outcome test, so a failed restore also frees the page for another
        // try.
        setRestoring(false);
        if (result) {
          // Where the core put it, which is a free name beside the old one when that was taken.
          if (files_) files_->reveal(result->path);
        } else {
          model_.session().show("That didn't work", QString::fromStdString(result.error().message));
        }
        model_.reloadRecovered();
      });
}

void RecoveredController::remove(const QString& path) {
  std::string p = path.toStdString();
  model_.session().confirm(
      "Delete this copy now?", "It will not be kept for the rest of the 30 days.", "Delete",
      [this, p] {
        // Sent only from the confirmation's callback; the path is captured by value because the
        // caller's string may be gone by then.
        model_.session().run(this, [p] { return Core::send("delete_recovered", {{"path", p}}); },
                   [this] { model_.reloadRecovered(); });
      },
      true);
}

void RecoveredController::reveal(const QString& path) {
  if (files_) files_->reveal(path.toStdString());
}

}  // namespace tdx::app
