/*
 * Backs the account page with values read from the state model's snapshot and with a few of its
 * own, such as the name being typed and the login switch. shown(true) refreshes the page's own
 * values; while the page is open, snapshotChanged() keeps them in step and emits `changed` only
 * when something it tracks differs. Requests to the core run in the background through the
 * session, and their results come back on the main thread. The choice about emails is asked for
 * separately and kept with the ID of the account it belongs to.
 */
#include "app/pages/account_controller.h"

#include <utility>

#include <QPointer>
#include <QVariantMap>

#include "app/model/app_model.h"
#include "app/model/updates.h"
#include "app/pages/connection_details.h"
#include "app/support/desktop.h"
#include "app/support/scope.h"
#include "app/support/tooling.h"
#include "app/support/utf8.h"

namespace tdx::app {

namespace {

// The first character of a piece, a surrogate pair kept whole, upper-cased.
QString firstUpper(const QString& piece) {
  // The piece must not be empty, as at(0) needs a character; initials() drops empty pieces for
  // this reason.
  int n = piece.at(0).isHighSurrogate() && piece.size() > 1 ? 2 : 1;
  return piece.left(n).toUpper();
}

}  // namespace

AccountController::AccountController(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
  openAtLogin_ = LoginItem::isEnabled();
  loginNeedsApproval_ = LoginItem::needsApproval();
  keepInTray_ = MenuBarStay::choice().value_or(false);
  lastDeviceName_ = model_.snap().deviceName;
  connect(&model_, &AppModel::snapChanged, this, &AccountController::snapshotChanged);
  lastShown_ = shownOf(model_.snap());
}

// Picks the snapshot fields whose change makes the page refresh. A further field the page reads
// needs a place here, or its change goes unannounced. The device name is left out because
// snapshotChanged() compares it itself.
AccountController::Shown AccountController::shownOf(const Snapshot& snap) {
  return {.account = snap.account,
          .deviceId = snap.deviceId,
          .service = snap.service,
          .network = snap.network,
          .updates = snap.updates};
}

AccountController* AccountController::create(QQmlEngine*, QJSEngine* js) {
  Scope& s = Scope::of(js);
  if (!s.model) return nullptr;
  // Each call makes a new controller, whereas Updates::create hands out the object the model owns.
  return new AccountController(*s.model);
}

// "red blue green" gives "RB". With an @ anywhere in the name only the first letter stays, so "red
// blue@green" gives "R". An empty name, or one made of separators alone, gives "?".
QString AccountController::initials(const QString& name) {
  QStringList pieces;
  QString piece;
  for (QChar c : name) {
    if (c == ' ' || c == '@' || c == '.') {
      if (!piece.isEmpty()) pieces << piece;
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.isEmpty()) pieces << piece;
  QString out;
  for (int i = 0; i < std::min<qsizetype>(2, pieces.size()); ++i) out += firstUpper(pieces[i]);
  if (out.isEmpty()) return "?";
  if (name.contains('@')) return firstUpper(out);
  return out;
}

QString AccountController::providerName(const std::optional<std::string>& provider, bool tooling) {
  std::string p = provider.value_or("");
  if (p == "google") return "Google";
  if (p == "apple") return "Apple";
  if (p == "microsoft") return "Microsoft";
  if (p == "email" || tooling) return "email";
  return "a test account";
}

QString AccountController::trimmed(const QString& name) {
  // Covers tabs and Unicode spaces, the no-break space among them, but not line breaks. A name of
  // blanks alone comes out empty, and canSave() refuses it.
  auto blank = [](QChar c) { return c == '\t' || c.category() == QChar::Separator_Space; };
  qsizetype start = 0, end = name.size();
  while (start < end && blank(name.at(start))) ++start;
  while (end > start && blank(name.at(end - 1))) --end;
  return name.mid(start, end - start);
}

std::optional<std::string> AccountController::accountId() const {
  const auto& account = model_.snap().account;
  return account ? std::optional(account->id) : std::nullopt;
}

QString AccountController::headline() const {
  const auto& account = model_.snap().account;
  QString display = account && account->display ? q(*account->display) : QString();
  // An empty display name counts as a missing one.
  return display.isEmpty() ? "Signed in" : display;
}

QString AccountController::initialsText() const {
  const auto& account = model_.snap().account;
  return initials(account && account->display ? q(*account->display) : QString());
}

QString AccountController::signedInWith() const {
  const auto& account = model_.snap().account;
  const Switches& sw = Switches::current();
  return "Signed in with " +
         providerName(account ? std::optional(account->provider) : std::nullopt,
                      sw.recording() || sw.snapshotDir.has_value());
}

bool AccountController::emailsShown() const {
  const auto& account = model_.snap().account;
  // Comparing the IDs keeps an answer fetched for one account from showing under another after a
  // switch.
  return account && account->umbrek.value_or(false) && emailsFor_ == account->id;
}

void AccountController::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit changed();
}

bool AccountController::canSave() const {
  QString t = trimmed(name_);
  // Compares the trimmed text: with "Desk" saved, typing "Desk " leaves nothing to save.
  return !t.isEmpty() && t != savedName_;
}

namespace {

// Read in both directions, so the two stay in step. A mode without a row here would be sent as an
// empty string and read back as Tell.
constexpr std::pair<UpdateMode, const char*> kUpdateModes[] = {
    {UpdateMode::Auto, "auto"}, {UpdateMode::Tell, "tell"}, {UpdateMode::Off, "off"}};

}  // namespace

UpdateMode AccountController::updateMode() const {
  const std::string text = model_.snap().updateMode();
  for (const auto& [mode, name] : kUpdateModes)
    if (text == name) return mode;
  return UpdateMode::Tell;  // the default, as for a snapshot that names none
}

bool AccountController::updatesSupported() const { return Updates::supported(); }

void AccountController::setUpdateMode(UpdateMode mode) {
  std::string m;
  for (const auto& [each, name] : kUpdateModes)
    if (each == mode) m = name;
  // No copy of the mode is kept here: updateMode() reads the snapshot, so the page shows the new
  // choice once a snapshot carries it. Updates::set() brings its own part back to the main thread.
  model_.session().run(this, [&updates = model_.updates(), m] { return updates.set(m); }, {}, "Setting not changed");
}

QString AccountController::connectionSummary() const { return q(Connection::summary(model_.snap())); }

QVariantList AccountController::connectionRows() const {
  QVariantList out;
  for (const Connection::Row& r : Connection::rows(model_.snap()))
    out << QVariantMap{{"label", q(r.label)}, {"value", q(r.value)}, {"mono", r.mono}};
  return out;
}

void AccountController::shown(bool on) {
  shown_ = on;
  if (!on) return;
  // Opening the page drops an edit left unsaved from last time.
  name_ = savedName_ = q(model_.snap().deviceName);
  lastDeviceName_ = model_.snap().deviceName;
  openAtLogin_ = LoginItem::isEnabled();
  loginNeedsApproval_ = LoginItem::needsApproval();
  // Noted before the request, so that a snapshot arriving meanwhile for the same account doesn't
  // ask again.
  emailsKey_ = accountId();
  emit changed();
  loadEmails();
}

void AccountController::snapshotChanged() {
  const std::string& deviceName = model_.snap().deviceName;
  const bool renamed = deviceName != lastDeviceName_;
  if (renamed) {
    lastDeviceName_ = deviceName;
    // An unsaved edit stays; the Save button judges it against the new name.
    if (name_ == savedName_) name_ = q(deviceName);
    // Must follow the comparison above, which needs the old saved name to tell whether the field
    // was edited. With "Desk" saved and "Desk2" typed, a snapshot naming "Office" leaves "Desk2"
    // in the field and makes "Office" the saved name.
    savedName_ = q(deviceName);
  }
  // A hidden page asks nothing; shown() catches up when it opens.
  if (shown_ && emailsKey_ != accountId()) {
    emailsKey_ = accountId();
    loadEmails();
  }
  Shown now = shownOf(model_.snap());
  // A rename has to be checked separately, as Shown doesn't hold the device name.
  if (now == lastShown_ && !renamed) return;
  lastShown_ = std::move(now);
  emit changed();
}

void AccountController::loadEmails() {
  const auto& account = model_.snap().account;
  if (!account || !account->umbrek.value_or(false)) return;
  // Fixes which account the question is about; by the time the answer comes, the snapshot may name
  // another.
  std::string id = account->id;
  model_.session().ask<CoreResult<EmailsChoice>>(
      this, [] { return Core::call<EmailsChoice>("emails"); },
      [this, id](CoreResult<EmailsChoice> choice) {
        if (!choice) return;  // the box stays hidden
        emailsOn_ = choice->on();
        emailsFor_ = id;
        emit changed();
      });
}

void AccountController::setEmails(bool on) {
  bool before = emailsOn_;
  // The box changes at once, before the core answers. The answer then decides: success takes the
  // value the core reports, and failure puts the earlier one back.
  emailsOn_ = on;
  emit changed();
  model_.session().ask<CoreResult<EmailsChoice>>(
      this, [on] { return Core::call<EmailsChoice>("set_emails", {{"on", on ? "true" : "false"}}); },
      [this, before](CoreResult<EmailsChoice> choice) {
        if (choice) {
          emailsOn_ = choice->on();
        } else {
          emailsOn_ = before;
          model_.session().show("Setting not changed", q(choice.error().message));
        }
        emit changed();
      });
}

void AccountController::saveName() {
  if (!canSave()) return;
  QString name = trimmed(name_);
  QPointer<AccountController> self(this);
  // A failed rename makes the typed name the saved one too: Save waits for a new edit.
  model_.session().run(this, [n = name.toStdString()] { return Core::send("rename_device", {{"name", n}}); },
             [self, name] {
               if (!self) return;
               self->savedName_ = name;
               emit self->changed();
             });
}

void AccountController::signOut() {
  // Nothing is sent until the user confirms: the session keeps the action with the alert and drops
  // it if the alert is dismissed or replaced.
  model_.session().confirm(
      "Sign out on this computer?",
      "This computer is removed from your account and stops syncing. Your folders and files stay where they are.",
      "Sign Out", [this] { model_.session().run(this, [] { return Core::send("sign_out"); }); }, true);
}

void AccountController::deleteAccount() {
  model_.session().confirm(
      "Delete your Umbrek account?",
      "This deletes your Umbrek account in every Umbrek app and signs out all your computers. Files on your computers "
      "stay where they are. This can't be undone.",
      "Delete Account",
      [this] {
        // Set only once the user has confirmed. run() calls the follow-up after success and
        // failure alike, so the flag is cleared in both cases.
        deleting_ = true;
        emit changed();
        QPointer<AccountController> self(this);
        model_.session().run(this, [] { return Core::send("delete_account"); },
                   [self] {
                     if (!self) return;
                     self->deleting_ = false;
                     emit self->changed();
                   },
                   "Account not deleted");
      },
      true);
}

void AccountController::setOpenAtLogin(bool on) {
  auto r = LoginItem::set(on);
  if (!r) model_.session().show(on ? "Tandrelle won't open at login" : "That didn't work", q(r.error()));
  // Read back instead of taken from `on`, so after a refused change the switch shows the state
  // actually in force.
  openAtLogin_ = LoginItem::isEnabled();
  loginNeedsApproval_ = LoginItem::needsApproval();
  emit changed();
  if (loginNeedsApproval_) LoginItem::openSettings();
}

void AccountController::setKeepInTray(bool on) {
  // shown() doesn't read this choice again, so the copy has to change together with the stored
  // one.
  keepInTray_ = on;
  MenuBarStay::setChoice(on);
  emit changed();
}

}  // namespace tdx::app
