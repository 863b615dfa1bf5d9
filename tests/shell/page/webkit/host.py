#!/usr/bin/python3
# A WebKitGTK window for the page tests: one web view the size of the launcher's page, driven by the
# test process over stdin/stdout, one JSON object a line. Requests carry an "id" and get one answer with
# the same id; what the page does on its own (requests, console lines, errors, dialogs) comes as events.
# Input is synthesised as GDK events handed to GTK's main loop, so the page sees the same trusted mouse
# and key events a player's window gets. Options come as one JSON argument: width, height, languages,
# proxy (every address but loopback goes through it, so nothing leaves the machine).
import json
import os
import sys
import time

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

opts = json.loads(sys.argv[1])
out = sys.stdout


def send(obj):
    out.write(json.dumps(obj) + '\n')
    out.flush()


context = WebKit2.WebContext.new_ephemeral()
context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
if opts.get('languages'):
    context.set_preferred_languages(opts['languages'])
if opts.get('proxy'):
    context.get_website_data_manager().set_network_proxy_settings(
        WebKit2.NetworkProxyMode.CUSTOM,
        WebKit2.NetworkProxySettings.new(opts['proxy'], ['127.0.0.1', 'localhost', '::1']))

content = WebKit2.UserContentManager()
content.register_script_message_handler('wkhost')


def on_script_message(_manager, result):
    try:
        msg = json.loads(result.get_js_value().to_string())
    except Exception:  # a page cannot post to this handler by accident; ignore what is not ours
        return
    send(msg)


content.connect('script-message-received::wkhost', on_script_message)

view = WebKit2.WebView(web_context=context, user_content_manager=content)
settings = view.get_settings()
settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
settings.set_enable_write_console_messages_to_stdout(False)

window = Gtk.Window()
window.set_default_size(opts['width'], opts['height'])
window.add(view)

pending_load = []


warming = [True]


def on_load_changed(_view, event):
    if event == WebKit2.LoadEvent.FINISHED and warming[0]:
        # the blank page loaded at start has brought up the web process: the host is ready for the page
        warming[0] = False
        send({'event': 'ready'})
    elif event == WebKit2.LoadEvent.FINISHED:
        while pending_load:
            send({'id': pending_load.pop(0), 'ok': True})


def on_load_failed(_view, _event, uri, error):
    while pending_load:
        send({'id': pending_load.pop(0), 'ok': False, 'error': f'load of {uri} failed: {error.message}'})
    return False


view.connect('load-changed', on_load_changed)
view.connect('load-failed', on_load_failed)


def on_resource(_view, resource, request):
    url = request.get_uri()
    send({'event': 'request', 'url': url})

    def finished(res):
        resp = res.get_response()
        send({'event': 'response', 'url': url, 'status': resp.get_status_code() if resp else 0})
        send({'event': 'requestfinished', 'url': url})

    def failed(_res, error):
        send({'event': 'requestfailed', 'url': url, 'error': error.message})

    resource.connect('finished', finished)
    resource.connect('failed', failed)


view.connect('resource-load-started', on_resource)


def on_dialog(_view, dialog):
    send({'event': 'dialog', 'message': dialog.get_message()})
    return True  # handled: dismissed without showing anything


view.connect('script-dialog', on_dialog)
view.connect('context-menu', lambda *_: True)  # a right press must not open a menu that grabs the pointer

seat = Gdk.Display.get_default().get_default_seat()
BUTTONS = {'left': 1, 'middle': 2, 'right': 3}
BUTTON_MASKS = {1: Gdk.ModifierType.BUTTON1_MASK, 2: Gdk.ModifierType.BUTTON2_MASK, 3: Gdk.ModifierType.BUTTON3_MASK}
pressed = set()
pointer = [0.0, 0.0]
KEYS = {'Tab': Gdk.KEY_Tab, 'Enter': Gdk.KEY_Return, ' ': Gdk.KEY_space, 'Space': Gdk.KEY_space,
        'Escape': Gdk.KEY_Escape, 'Backspace': Gdk.KEY_BackSpace, 'Delete': Gdk.KEY_Delete,
        'ArrowUp': Gdk.KEY_Up, 'ArrowDown': Gdk.KEY_Down, 'ArrowLeft': Gdk.KEY_Left, 'ArrowRight': Gdk.KEY_Right}


def now_ms():
    return int(time.monotonic() * 1000) & 0xffffffff


def button_state():
    state = 0
    for b in pressed:
        state |= BUTTON_MASKS[b]
    return Gdk.ModifierType(state)


def target_window():
    return view.get_window() or window.get_window()


def focus_window():
    # Shown only now: a host started ahead for the next page stays unmapped, so it never takes the X focus
    # from the page under test (without a window manager the focus follows the topmost window).
    window.show_all()
    view.grab_focus()
    window.get_window().focus(Gdk.CURRENT_TIME)
    ev = Gdk.Event.new(Gdk.EventType.FOCUS_CHANGE)
    ev.focus_change.window = window.get_window()
    ev.focus_change.send_event = 1
    ev.focus_change.in_ = 1
    ev.set_device(seat.get_keyboard())
    window.event(ev)


def mouse(req):
    x, y = float(req['x']), float(req['y'])
    win = target_window()
    kind = req['type']
    if kind == 'move':
        ev = Gdk.Event.new(Gdk.EventType.MOTION_NOTIFY)
        m = ev.motion
        m.window = win
        m.x, m.y, m.x_root, m.y_root = x, y, x, y
        m.time = now_ms()
        m.state = button_state()
    else:
        button = BUTTONS[req.get('button', 'left')]
        ev = Gdk.Event.new(Gdk.EventType.BUTTON_PRESS if kind == 'down' else Gdk.EventType.BUTTON_RELEASE)
        b = ev.button
        b.window = win
        b.x, b.y, b.x_root, b.y_root = x, y, x, y
        b.button = button
        b.time = now_ms()
        b.state = button_state()
        if kind == 'down':
            pressed.add(button)
        else:
            pressed.discard(button)
    ev.set_device(seat.get_pointer())
    pointer[0], pointer[1] = x, y
    Gtk.main_do_event(ev)


def key(req):
    name = req['key']
    keyval = KEYS.get(name)
    if keyval is None:
        if len(name) != 1:
            raise ValueError(f'unknown key {name!r}')
        keyval = Gdk.unicode_to_keyval(ord(name))
    ok, entries = Gdk.Keymap.get_for_display(Gdk.Display.get_default()).get_entries_for_keyval(keyval)
    ev = Gdk.Event.new(Gdk.EventType.KEY_PRESS if req['type'] == 'down' else Gdk.EventType.KEY_RELEASE)
    k = ev.key
    k.window = window.get_window()
    k.time = now_ms()
    k.keyval = keyval
    k.hardware_keycode = entries[0].keycode if ok and entries else 0
    k.group = entries[0].group if ok and entries else 0
    k.state = Gdk.ModifierType(0)
    ev.set_device(seat.get_keyboard())
    Gtk.main_do_event(ev)


def evaluate(rid, body):
    def done(v, result):
        try:
            value = v.call_async_javascript_function_finish(result)
            send({'id': rid, 'ok': True, 'value': value.to_string()})
        except Exception as e:
            send({'id': rid, 'ok': False, 'error': e.message})

    view.call_async_javascript_function(body, -1, None, None, None, None, done)


def snapshot(rid, path):
    def done(v, result):
        try:
            surface = v.get_snapshot_finish(result)
            surface.write_to_png(path)
            send({'id': rid, 'ok': True})
        except Exception as e:
            send({'id': rid, 'ok': False, 'error': e.message})

    view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)


def handle(req):
    rid = req.get('id')
    cmd = req['cmd']
    if cmd == 'addInitScript':
        content.add_script(WebKit2.UserScript.new(req['source'], WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.START, None, None))
    elif cmd == 'goto':
        pending_load.append(rid)
        focus_window()
        view.load_uri(req['url'])
        return
    elif cmd == 'eval':
        evaluate(rid, req['body'])
        return
    elif cmd == 'mouse':
        mouse(req)
    elif cmd == 'key':
        key(req)
    elif cmd == 'editing':
        view.execute_editing_command_with_argument(req['command'], req.get('argument', ''))
    elif cmd == 'snapshot':
        snapshot(rid, req['path'])
        return
    elif cmd == 'close':
        send({'id': rid, 'ok': True})
        Gtk.main_quit()
        return
    else:
        raise ValueError(f'unknown command {cmd!r}')
    send({'id': rid, 'ok': True})


buffer = b''


def on_stdin(fd, condition):
    global buffer
    if condition & (GLib.IOCondition.HUP | GLib.IOCondition.ERR):
        chunk = b''
    else:
        chunk = os.read(fd, 65536)
    if not chunk:
        Gtk.main_quit()  # the test process went away
        return False
    buffer += chunk
    while b'\n' in buffer:
        line, buffer = buffer.split(b'\n', 1)
        req = json.loads(line)
        try:
            handle(req)
        except Exception as e:  # an answer for every request, so the test never waits for nothing
            send({'id': req.get('id'), 'ok': False, 'error': f'{type(e).__name__}: {e}'})
    return True


GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_stdin)
view.load_uri('about:blank')
Gtk.main()
