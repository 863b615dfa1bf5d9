#!/usr/bin/python3
# Reads the launcher's page the way a screen reader does (AT-SPI) for bench_window: waits for the
# update button, presses it, and reports when the page shows the update's end. Each report is one
# line "WORD unix-time rest" on standard output.
#
#   page_probe.py PID UPDATE_LABEL DONE_LABEL DONE_STATUS TIMEOUT_S
#
# Needs the session bus that the launcher uses (DBUS_SESSION_BUS_ADDRESS) and python3-pyatspi.
import sys
import time

import pyatspi


def say(word, rest=""):
    print(f"{word} {time.time():.6f} {rest}", flush=True)


def find_app(pid, deadline):
    while time.time() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        time.sleep(0.05)
    return None


def element_id(acc):
    try:
        for kv in acc.getAttributes():
            if kv.startswith("id:"):
                return kv[3:]
    except Exception:
        pass
    return None


def find_ids(root, ids):
    found, stack = {}, [root]
    while stack:
        acc = stack.pop()
        i = element_id(acc)
        if i in ids:
            found[i] = acc
        try:
            stack.extend(c for c in acc if c is not None)
        except Exception:
            pass
    return found


def text_of(acc):
    # The element's own text, else its children's: a live region may hold its text in a child.
    parts = []
    try:
        t = acc.queryText().getText(0, -1)
        if t.strip() and t.strip() != "\ufffc":
            return t.strip()
    except Exception:
        pass
    try:
        for c in acc:
            if c is not None:
                s = text_of(c)
                if s:
                    parts.append(s)
    except Exception:
        pass
    return " ".join(parts)


def button(acc):
    try:
        return acc.name, acc.getState().contains(pyatspi.STATE_ENABLED)
    except Exception:
        return "", False


def main():
    pid, update_label, done_label, done_status, timeout = (int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4],
                                                           float(sys.argv[5]))
    deadline = time.time() + timeout
    app = find_app(pid, deadline)
    if app is None:
        say("FAIL", "no accessible application with the launcher's pid")
        return 1
    els = {}
    while time.time() < deadline and "btn-update" not in els:
        els = find_ids(app, {"btn-update", "version-row"})
        if "btn-update" not in els:
            time.sleep(0.05)
    if "btn-update" not in els:
        say("FAIL", "no element btn-update in the page")
        return 1
    upd = els["btn-update"]
    while time.time() < deadline and button(upd) != (update_label, True):
        time.sleep(0.01)
    if button(upd) != (update_label, True):
        say("FAIL", f"the update button never offered the update: {button(upd)}")
        return 1
    say("READY")
    upd.queryAction().doAction(0)
    say("PRESSED")
    # The end: the button offers a check again, and the status line (when the tree has it) names
    # the installed update.
    row = els.get("version-row")
    while time.time() < deadline:
        name, enabled = button(upd)
        if name == done_label and enabled:
            status = text_of(row) if row is not None else ""
            if not status or done_status in status:
                say("FINAL", f"button={name!r} status={status!r}")
                return 0
        # Each look is a request that the page's process answers: looking more often would slow
        # what is measured.
        time.sleep(0.03)
    say("FAIL", f"no final state before the deadline: button={button(upd)} status={text_of(row) if row else ''!r}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
