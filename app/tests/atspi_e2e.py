"""The application driven as a screen reader drives it.

Everything the user does here goes through the accessibility bus: actions
("Press", "SetFocus"), text set through the editable-text interface, and reads
of names, roles and states. No pointer and no key event of its own. The
application runs over its real core against tdxservice; a second computer of
the account, in tdxhost, offers a folder to join.

Run by atspi_e2e.sh, which sets up the display and the buses. A failure
prints the tree as the bus reads it; TDX_ATSPI_DUMP=1 prints it on the
account page of a passing run too.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pyatspi
from gi.repository import Atspi, GLib

STEP_LIMIT = 180  # seconds: only tells a hung step from a slow one
FIELD_ROLES = {pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT}


class Failure(Exception):
    pass


class Child:
    """A program whose output lines are gathered as they come."""

    def __init__(self, argv, env=None, stdin=False):
        self.lines = []
        self.proc = subprocess.Popen(argv, env=env, text=True, bufsize=1,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def eventually(check, what, limit=STEP_LIMIT):
    end = time.monotonic() + limit
    while True:
        try:
            found = check()
        except GLib.GError:
            found = None  # an object went while it was read: read again
        if found:
            return found
        if time.monotonic() > end:
            raise Failure(what)
        time.sleep(0.2)


class Service(Child):
    def __init__(self, program, data):
        super().__init__([program, "--listen", "127.0.0.1:0", "--data", data])
        prefix = "tdxservice listening on "
        self.base = eventually(lambda: next((l[len(prefix):] for l in self.lines if l.startswith(prefix)), None),
                               "tdxservice did not start")

    def code_for(self, email, skip=0):
        def newest():
            codes = [l.split()[2] for l in self.lines if l.startswith("code " + email + " ")]
            return codes[-1] if len(codes) > skip else None
        return eventually(newest, "tdxservice printed no code for " + email)


class Host(Child):
    """A second computer of the account, asked through tdxhost's request lines."""

    def __init__(self, program, data, service, name):
        env = dict(os.environ, TDX_ACCOUNT=service, TDX_PLATFORM="linux-server")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        super().__init__([program, "--data", data, "--opt", "service=" + service, "--opt", "no_listen=true", "run"],
                         env=env, stdin=True)
        self.call(json.dumps({"method": "rename_device", "params": {"name": name}}))

    def call(self, line):
        start = len(self.lines)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = eventually(lambda: next((l for l in self.lines[start:] if l != '{"changed":true}'), None),
                           "tdxhost did not answer " + line)
        if '"ok":true' not in reply:
            raise Failure("tdxhost refused " + line + ": " + reply)
        return reply


# The accessibility tree, read as a screen reader reads it.

def children(acc):
    for i in range(acc.childCount):
        try:
            c = acc.getChildAtIndex(i)
        except GLib.GError:
            continue
        if c is not None:
            yield c


def walk(acc):
    yield acc
    for c in children(acc):
        yield from walk(c)


def has(acc, state):
    return acc.getState().contains(state)


def find_all(root, name, roles=None, anywhere=False):
    """The objects with this name (and one of these roles) that are in sight,
    or anywhere in the tree: Qt reads an object scrolled out of sight as
    neither visible nor showing, as it does one that is hidden."""
    return [a for a in walk(root) if a.name == name and (roles is None or a.getRole() in roles)
            and (anywhere or has(a, pyatspi.STATE_VISIBLE))]


def wait_for(root, name, roles=None, what=None, anywhere=False):
    return eventually(lambda: next(iter(find_all(root, name, roles, anywhere)), None),
                      what or "nothing named “%s” came up" % name)


def gone(root, name, what):
    eventually(lambda: not find_all(root, name), what)


def action_names(acc):
    action = acc.queryAction()
    return [action.getName(i) for i in range(action.nActions)]


def act(acc, name):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            if not action.doAction(i):
                raise Failure("“%s” refused %s" % (acc.name, name))
            return
    raise Failure("“%s” offers no %s, only %s" % (acc.name, name, action_names(acc)))


def press(root, name, roles=None, reach=False):
    """Presses the control in sight, or with reach the one anywhere on the
    page, focused first as a screen reader's user moves there."""
    acc = wait_for(root, name, roles, anywhere=reach)
    if reach:
        act(acc, "SetFocus")
        eventually(lambda: has(acc, pyatspi.STATE_SHOWING), "focusing “%s” did not bring it into sight" % name)
    eventually(lambda: has(acc, pyatspi.STATE_SENSITIVE), "“%s” stayed disabled" % name)
    act(acc, "Press")
    return acc


def set_text(root, name, text):
    field = wait_for(root, name, FIELD_ROLES, "no text field “%s” came up" % name)
    field.queryEditableText().setTextContents(text)
    shown = field.queryText().getText(0, -1)
    if shown != text:
        raise Failure("the field “%s” shows “%s” after “%s” was set" % (name, shown, text))
    return field


def focused_inside(acc):
    return any(has(a, pyatspi.STATE_FOCUSED) for a in walk(acc))


def dump(acc, depth=0, out=None):
    out = out if out is not None else []
    try:
        states = " ".join(pyatspi.stateToString(s) for s in acc.getState().getStates())
        out.append("%s%s “%s” %s" % ("  " * depth, acc.getRoleName(), acc.name, states))
        for c in children(acc):
            dump(c, depth + 1, out)
    except GLib.GError as e:
        out.append("%s(gone: %s)" % ("  " * depth, e))
    return out


def step(what):
    print("-", what, flush=True)


def texts(root):
    return {a.name for a in walk(root)
            if a.getRole() in (pyatspi.ROLE_LABEL, pyatspi.ROLE_STATIC) and a.name and has(a, pyatspi.STATE_VISIBLE)}


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for a in children(desktop):
        if a.get_process_id() == pid:
            return a
    return None


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def main():
    p = argparse.ArgumentParser()
    for opt in ("work", "app", "service", "host"):
        p.add_argument("--" + opt, required=True)
    args = p.parse_args()
    home = os.environ["HOME"]
    email = "ann@example.com"

    service = Service(args.service, os.path.join(args.work, "service"))
    env = dict(os.environ, TDX_SERVICE=service.base, TDX_ACCOUNT=service.base, TDX_NO_LISTEN="1")
    app_log = open(os.path.join(args.work, "app.txt"), "w")
    app = subprocess.Popen([args.app], env=env, stdout=app_log, stderr=subprocess.STDOUT)
    host = None
    root = None
    # An action runs to its end before the application answers (pressing
    # "Add Folder" builds the folder dialog): under the sanitizers on a busy
    # machine that is longer than the bus library's wait of under a second.
    Atspi.set_timeout(STEP_LIMIT * 1000, STEP_LIMIT * 1000)
    try:
        root = eventually(lambda: application(app.pid), "the application never reached the accessibility bus")
        root.set_cache_mask(Atspi.Cache.NONE)

        # Sign up with the code the service mails. The button offers what a
        # screen reader lists, and pressing it opens the form.
        start = wait_for(root, "Continue with Email", {pyatspi.ROLE_PUSH_BUTTON})
        for needed in ("Press", "SetFocus"):
            if needed not in action_names(start):
                raise Failure("“Continue with Email” offers no %s: %s" % (needed, action_names(start)))
        act(start, "Press")
        wait_for(root, "Email address", FIELD_ROLES, "pressing “Continue with Email” opened no e-mail form")
        wait_for(root, "Use a Password Instead", {pyatspi.ROLE_LINK}, "“Use a Password Instead” reads as no link")
        set_text(root, "Email address", email)
        press(root, "Send Code")
        set_text(root, "6-digit code", "000000" if service.code_for(email) != "000000" else "111111")
        before = texts(root)
        press(root, "Sign In")
        # The error line is read like any text, and the right code signs in.
        error = eventually(lambda: texts(root) - before, "a wrong code put no error in the tree")
        step("a wrong code reads: %s" % " / ".join(sorted(error)))
        set_text(root, "6-digit code", service.code_for(email))
        press(root, "Sign In")
        wait_for(root, "Add Folder", {pyatspi.ROLE_PUSH_BUTTON}, "the right code did not sign in")
        step("signed up as " + email)

        # The menu bar holds the application's menu, which opens and closes
        # through the bus like any other control.
        menu = press(root, "Tandrelle", {pyatspi.ROLE_MENU_ITEM})
        wait_for(root, "About Tandrelle", {pyatspi.ROLE_MENU_ITEM}, "pressing “Tandrelle” in the menu bar opened no menu")
        act(menu, "Press")
        gone(root, "About Tandrelle", "pressing “Tandrelle” again left its menu open")
        step("opened and closed the application's menu")

        # A switch reads as what it is, with its name, and toggles.
        press(root, "Account", {pyatspi.ROLE_LIST_ITEM})
        login = wait_for(root, "Open at login", {pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_TOGGLE_BUTTON},
                         "the account page has no “Open at login” switch")
        if has(login, pyatspi.STATE_CHECKED):
            raise Failure("“Open at login” reads as on before it was turned on")
        act(login, "Toggle")
        eventually(lambda: has(login, pyatspi.STATE_CHECKED), "toggling “Open at login” did not turn it on")
        entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "tandrelle.desktop")
        eventually(lambda: os.path.exists(entry), "“Open at login” reads as on but wrote no login entry")
        step("turned on “Open at login”")
        # The page's last line, a link, is below the fold: reached, it comes into sight.
        privacy = wait_for(root, "Privacy Policy", {pyatspi.ROLE_LINK}, "“Privacy Policy” reads as no link",
                           anywhere=True)
        if has(privacy, pyatspi.STATE_SHOWING):
            raise Failure("“Privacy Policy” reads as showing below the fold")
        act(privacy, "SetFocus")
        eventually(lambda: has(privacy, pyatspi.STATE_SHOWING), "focusing “Privacy Policy” did not bring it into sight")
        if os.environ.get("TDX_ATSPI_DUMP"):
            print("\n".join(dump(root)))
        press(root, "Folders", {pyatspi.ROLE_LIST_ITEM})

        # A folder of this computer, chosen in the folder dialog.
        write(os.path.join(home, "Notes", "todo.txt"), "milk")
        press(root, "Add Folder")
        wait_for(root, "Sync This Folder", {pyatspi.ROLE_PUSH_BUTTON}, "the folder dialog did not open")
        act(wait_for(root, "Notes", None, "the folder dialog does not list Notes"), "Press")
        press(root, "Sync This Folder", {pyatspi.ROLE_PUSH_BUTTON})
        # A folder with files in it is asked about first; the question has the focus.
        confirm = wait_for(root, "Sync", {pyatspi.ROLE_PUSH_BUTTON}, "adding a folder with files asked nothing")
        alert = confirm.parent
        while alert is not None and alert.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
            alert = alert.parent
        if alert is None:
            raise Failure("the question is not in a dialog")
        eventually(lambda: focused_inside(alert), "the question did not take the focus")
        act(confirm, "Press")
        eventually(lambda: next((a for a in walk(root) if a.name == os.path.join(home, "Notes")
                                 or a.name == "~/Notes"), None),
                   "the added folder is not listed")
        step("added ~/Notes through the folder dialog")

        # A second computer of the account offers a folder; the join sheet places it.
        host = Host(args.host, os.path.join(args.work, "host"), service.base, "Attic")
        host.call("test_sign_in token=test:" + email)
        shared = os.path.join(args.work, "attic", "Recipes")
        write(os.path.join(shared, "soup.txt"), "leeks")
        host.call("add_folder path=" + shared)
        press(root, "Sync Here…", {pyatspi.ROLE_PUSH_BUTTON})
        # A sheet with no place to keep the folder cannot be confirmed.
        path = set_text(root, "Keep it in", "")
        sync = wait_for(root, "Sync Here", {pyatspi.ROLE_PUSH_BUTTON})
        eventually(lambda: not has(sync, pyatspi.STATE_SENSITIVE), "“Sync Here” is enabled with no place")
        # A place of its own, made in the folder dialog with “New Folder…”
        # (the dialog starts above the home folder when the field is empty).
        press(root, "Choose…", {pyatspi.ROLE_PUSH_BUTTON})
        wait_for(root, "Choose", {pyatspi.ROLE_PUSH_BUTTON}, "the folder dialog did not open")
        press(root, "New Folder…", {pyatspi.ROLE_PUSH_BUTTON})
        set_text(root, "Name", "Kitchen")
        press(root, "Create", {pyatspi.ROLE_PUSH_BUTTON})
        gone(root, "Create", "making a folder did not close its sheet")
        kitchen = os.path.join(os.path.dirname(home), "Kitchen")
        if not os.path.isdir(kitchen):
            raise Failure("“New Folder…” made no folder at " + kitchen)
        press(root, "Choose", {pyatspi.ROLE_PUSH_BUTTON})
        eventually(lambda: path.queryText().getText(0, -1) == os.path.join(kitchen, "Recipes"),
                   "the new folder was not chosen as the place")
        step("made the folder Kitchen in the folder dialog and chose it")
        place = os.path.join(home, "Recipes")
        path.queryEditableText().setTextContents(place)
        press(root, "Sync Here", {pyatspi.ROLE_PUSH_BUTTON})
        eventually(lambda: read(os.path.join(place, "soup.txt")) == "leeks", "the offered folder's file never arrived")
        step("joined Recipes from the other computer")

        # Sign out from the account page.
        press(root, "Account", {pyatspi.ROLE_LIST_ITEM})
        press(root, "Sign Out…", reach=True)
        press(root, "Sign Out", {pyatspi.ROLE_PUSH_BUTTON})
        wait_for(root, "Continue with Email", {pyatspi.ROLE_PUSH_BUTTON}, "signing out did not show the sign-in screen")
        step("signed out")
    except (Failure, GLib.GError) as e:
        print("FAILED: %s" % e)
        if root is not None:
            try:
                print("\n".join(dump(root)))
            except GLib.GError:
                pass
        print("the application's output:")
        print((read(os.path.join(args.work, "app.txt")) or "")[-4000:])
        return 1
    finally:
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
        try:
            status = app.wait(60)
        except subprocess.TimeoutExpired:
            app.kill()
            status = "hung"
        if host:
            host.stop()
        service.stop()
        app_log.close()
    if status != 0:
        print("the application ended with status %s" % status)
        print(read(os.path.join(args.work, "app.txt")))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
