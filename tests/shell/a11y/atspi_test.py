#!/usr/bin/python3
"""The page as a screen reader gets it, in the engine players see.

The real launcher window (WebKitGTK) runs against the local game services and is read through
AT-SPI, the interface Linux screen readers use (python3-pyatspi): each element is found by its HTML
id, which WebKitGTK exposes as the accessible's "id" attribute, and its text is read from the tree.
Keys are pressed through AT-SPI's own key synthesis, as a screen reader's own commands would be.

The steps share one launcher and run in order; each leaves the window where the next one starts.
Run it with tests/shell/a11y/run.sh, which gives it its own X server and session bus.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
import warnings

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402

# pyatspi still calls the Atspi getters that newer Atspi marks deprecated
warnings.simplefilter('ignore', DeprecationWarning)

NEWS = [
    {'id': 'n1', 'title': 'Осада Дурнаска', 'body': 'Ворота падут на рассвете.', 'author': 'team',
     'image_key': 'news1.png', 'published_at': '2025-03-05T12:00:00Z'},
    {'id': 'n2', 'title': 'Осенний патч 1.1.0', 'body': 'Новые земли к северу от Велмора.', 'author': 'team',
     'image_key': 'news2.png', 'published_at': '2025-02-20T12:00:00Z'},
]
NEWS_DATES = ['05 МАР 2025', '20 ФЕВ 2025']
REFUSAL = 'Неверный логин или пароль (проверка)'
SERVICES = {
    'accounts': [{'user': 'demo', 'password': 'demo', 'session': 'a11y-session-1'}],
    'refusal': REFUSAL,
    'servers': [
        {'id': 1, 'ip': '127.0.0.1', 'port': 30101, 'name': 'Velmor', 'state': 1, 'online': 1287},
        {'id': 2, 'ip': '127.0.0.1', 'port': 30102, 'name': 'Ashgrove', 'state': 1, 'online': 342},
        {'id': 3, 'ip': '127.0.0.1', 'port': 30103, 'name': 'Durnask', 'state': 2, 'online': 0},
    ],
    'news': NEWS,
}
PAGE_TITLE = 'Morvenhal'
RELEASE = {'readme.txt': 'Morvenhal 1.1.0\n'}
STATUS_UPDATE_AVAILABLE = 'Доступно обновление до 1.1.0 · 1 файл(ов), ~16 B'
STATUS_UPDATED = 'Обновление установлено · 1.1.0'
# A server's button reads the row: its name, then its state (Russian digit grouping: a no-break space).
VELMOR, ASHGROVE = 'Velmor · 1\u00a0287 в сети', 'Ashgrove · 342 в сети'

# Every control, by id: its role and the name a screen reader speaks (Russian, the first start's language).
CONTROLS = [
    ('locale-toggle', 'panel', 'Язык интерфейса и игры'),
    ('min-btn', 'push button', 'Свернуть'),
    ('close-btn', 'push button', 'Закрыть'),
    ('more-link', 'push button', 'Показать все новости →'),
    ('login-input', 'entry', 'Логин'),
    ('password-input', 'password text', 'Пароль'),
    ('remember-me', 'check box', 'Запомнить меня'),
    ('login-btn', 'push button', 'ВОЙТИ'),
    ('btn-update', 'push button', 'ОБНОВИТЬ'),
    ('btn-play', 'push button', 'ИГРАТЬ'),
]
HEADINGS = [('brand-title', 1, 'MORVENHAL'), ('news-title', 2, 'НОВОСТИ'), ('panel-title', 2, 'ИГРОВАЯ ПАНЕЛЬ')]
LIVE_REGIONS = ['version-row', 'auth-error']
# Elements that may stand empty in the tree: the error line before any error, the servers before sign-in.
EMPTY_ALLOWED = {'auth-error', 'server-list'}

TAB, ENTER, SPACE, BACKSPACE = 0xff09, 0xff0d, 0x20, 0xff08
OBJECT_CHAR = '\ufffc'  # stands for an embedded child in an accessible's text
WAIT = 15.0  # seconds for anything the window does


def attributes(acc):
    try:
        return acc.get_attributes() or {}
    except GLib.Error:
        return {}


def children(acc):
    out = []
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            out.append(child)
    return out


def walk(acc):
    if acc is None:
        return
    yield acc
    for child in children(acc):
        yield from walk(child)


def read(acc):
    """The text a screen reader reads for an element: its own text, or its children's in order."""
    try:
        text = acc.queryText().getText(0, -1)
    except NotImplementedError:
        text = None
    if text is not None and OBJECT_CHAR not in text:
        return text
    return ''.join(read(child) for child in children(acc))


def describe(acc):
    """An element as the expectations name it: #id, or its name when it has no id."""
    element_id = attributes(acc).get('id')
    return '#' + element_id if element_id else acc.name


def has_state(acc, state):
    return acc.getState().contains(state)


class Services:
    """The local game services with a release 1.1.0 over an installation at 1.0.0."""

    def __init__(self, build, work):
        self.install = os.path.join(work, 'install')
        services = os.path.join(work, 'services')
        release = os.path.join(services, 'release')
        os.makedirs(os.path.join(self.install, 'lang', 'En'))
        os.makedirs(os.path.join(self.install, 'assets', 'xml'))
        os.makedirs(release)
        os.makedirs(os.path.join(services, 'images'))
        shutil.copy(os.path.join(build, 'src', 'main', 'launcher'), self.install)
        files = {'version.txt': '1.0.0\n', 'langData.swf': 'ru\n', 'assets/xml/dataDecompressed.swf': 'ru\n',
                 'lang/En/langData.swf': 'en\n', 'lang/En/dataDecompressed.swf': 'en\n'}
        for name, text in files.items():
            with open(os.path.join(self.install, name), 'w') as f:
                f.write(text)
        for name, text in RELEASE.items():
            with open(os.path.join(release, name), 'w') as f:
                f.write(text)
        with open(os.path.join(services, 'services.json'), 'w') as f:
            json.dump(SERVICES, f, ensure_ascii=False)
        subprocess.run([os.path.join(build, 'tools', 'publish'), '--dir', release, '--version', '1.1.0',
                        '--out', os.path.join(services, 'manifest.json')], check=True, capture_output=True)
        self.log = open(os.path.join(work, 'services.out'), 'w')
        self.process = subprocess.Popen(
            [os.path.join(build, 'tools', 'game_services'), '--dir', services, '--write-config', self.install],
            stdout=self.log, stderr=subprocess.STDOUT)
        config = os.path.join(self.install, 'launcher.config.json')
        deadline = time.monotonic() + WAIT
        while not os.path.exists(config):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError('the game services did not start, see ' + self.log.name)
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=WAIT)
        self.log.close()


class Window:
    """The launcher's window as AT-SPI shows it, with the events a screen reader listens to."""

    def __init__(self):
        self.pid = None
        self.document = None
        self.events = []
        self._context = GLib.MainContext.default()
        # Before the launcher starts: this brings up the accessibility bus and its registry, whose
        # address the window hands to its web process when it makes it (a web process made before
        # would have none). Listening also makes WebKitGTK publish the page's tree.
        pyatspi.Registry.registerEventListener(self._on_event, 'object:children-changed:add',
                                               'object:state-changed:focused')

    def attach(self, pid):
        self.pid = pid
        self.document = self.wait_for(self._find_document, 'the page in the accessibility tree')

    def _application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                if app.get_process_id() == self.pid:
                    return app
            except GLib.Error:
                continue
        return None

    def _find_document(self):
        app = self._application()
        if app is None:
            return None
        for acc in walk(app):
            if acc.getRole() == pyatspi.ROLE_DOCUMENT_WEB and acc.name == PAGE_TITLE:
                return acc
        return None

    def _on_event(self, event):
        # Everything is read at once: a replaced element is gone by the time the test looks.
        try:
            source = attributes(event.source)
            record = {'type': event.type, 'source': source.get('id'), 'live': source.get('container-live')}
            if event.type.startswith('object:children-changed') and event.any_data is not None:
                record['added'] = read(event.any_data)
            self.events.append(record)
        except GLib.Error:
            pass

    def pump(self, seconds=0.0):
        deadline = time.monotonic() + seconds
        while True:
            while self._context.iteration(False):
                pass
            self._refresh()
            if time.monotonic() >= deadline:
                return
            time.sleep(0.02)

    def _refresh(self):
        if self.pid is None:
            return
        # A page loaded again (the first load, a restarted web process) is a new document.
        try:
            alive = self.document is not None and not has_state(self.document, pyatspi.STATE_DEFUNCT)
        except GLib.Error:
            alive = False
        if not alive:
            self.document = self._find_document()
        # The page's tree changes under every push and WebKitGTK does not announce every change
        # (states, names, roles): what was read before is read again from the window.
        if self.document is not None:
            self.document.clear_cache()

    def wait_for(self, probe, what, timeout=WAIT):
        """Runs probe until it returns something true, delivering events meanwhile; fails on time-out."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            self.pump()
            try:
                last = probe()
            except GLib.Error as e:  # an element replaced while it was read
                last = e
            if last and not isinstance(last, GLib.Error):
                return last
            if time.monotonic() > deadline:
                raise AssertionError(f'timed out waiting for {what} (last seen: {last!r})')
            time.sleep(0.05)

    def elements(self):
        return {attributes(acc).get('id'): acc for acc in walk(self.document)}

    def element(self, element_id):
        return self.wait_for(lambda: self.elements().get(element_id), '#' + element_id)

    def text_of(self, element_id, want, timeout=WAIT):
        """Waits until the element reads want, and returns the element."""
        def probe():
            acc = self.elements().get(element_id)
            return acc if acc is not None and read(acc).strip() == want else None
        return self.wait_for(probe, f'#{element_id} to read {want!r}', timeout)

    def focused(self):
        # the page and its scroll pane count as focused too while a control inside has the focus
        found = None
        for acc in walk(self.document):
            if has_state(acc, pyatspi.STATE_FOCUSED):
                found = acc
        return found

    def key(self, keysym):
        pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
        self.pump(0.05)

    def type(self, text):
        pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
        self.pump(0.05)

    def focus_on(self, want, what, timeout=WAIT):
        seen = []

        def probe():
            acc = self.focused()
            seen.append(describe(acc) if acc is not None else None)
            return acc if seen[-1] == want else None
        try:
            return self.wait_for(probe, what, timeout)
        except AssertionError as e:
            raise AssertionError(f'{e}; focus was on {seen[-1]!r}') from None

    def tab_to(self, want):
        self.key(TAB)
        return self.focus_on(want, f'Tab to reach {want}')

    def live_event(self, region, want, since):
        """Waits for the event a screen reader speaks from: a line added inside the live region."""
        def probe():
            return any(e['type'] == 'object:children-changed:add' and e['live'] == 'polite'
                       and e['source'] == region and e.get('added', '').strip() == want
                       for e in self.events[since:])
        self.wait_for(probe, f'a live-region event from #{region} reading {want!r}')


class PageAccessibility(unittest.TestCase):
    build = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work = os.environ['A11Y_WORK']
        cls.services = Services(cls.build, cls.work)
        cls.addClassCleanup(cls.services.stop)
        cls.window = Window()
        cls.launcher_log = open(os.path.join(cls.work, 'launcher.out'), 'w')
        cls.launcher = subprocess.Popen([os.path.join(cls.services.install, 'launcher')], cwd=cls.services.install,
                                        stdout=cls.launcher_log, stderr=subprocess.STDOUT)
        cls.addClassCleanup(cls.stop_launcher)
        cls.window.attach(cls.launcher.pid)
        # Keys go to the window under the pointer (no window manager): put it there.
        frame = cls.window.document
        x, y, w, h = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        Atspi.generate_mouse_event(x + w // 2, y + h // 2, 'abs')
        # the first check has ended once the update button offers the update
        cls.window.wait_for(lambda: getattr(cls.window.elements().get('btn-update'), 'name', None) == 'ОБНОВИТЬ',
                            'the first update check')

    @classmethod
    def stop_launcher(cls):
        if cls.launcher.poll() is None:
            cls.launcher.terminate()
            cls.launcher.wait(timeout=WAIT)
        cls.launcher_log.close()

    def eventually(self, probe, want, timeout=WAIT):
        """The tree follows the page a moment later: waits until probe() gives want, else shows the difference."""
        deadline = time.monotonic() + timeout
        while True:
            self.window.pump()
            try:
                got = probe()
            except GLib.Error as e:  # an element replaced while it was read
                got = e
            if got == want or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(got, want)

    def decoration(self):
        """What should not be in the tree: icons, the dot, the stripe and the thumbnails (no image, no
        svg, no empty element), nor the progress bar while there is no download."""
        found = []
        for acc in walk(self.window.document):
            attrs = attributes(acc)
            if (attrs.get('tag') in {'svg', 'img', 'path'}
                    or acc.getRole() in {pyatspi.ROLE_IMAGE, pyatspi.ROLE_PROGRESS_BAR}
                    or (acc.childCount == 0 and attrs.get('id') not in EMPTY_ALLOWED
                        and not acc.name and not read(acc).strip())):
                found.append(f"{acc.getRoleName()} <{attrs.get('tag')}> #{attrs.get('id', '')}")
        return found

    def test_1_signed_out_tree(self):
        w = self.window

        def tree():
            ids = w.elements()
            news = ids['news-list']
            return {
                # the status line and the sign-in error: polite live regions reading what is shown
                'live regions': [(r, ids[r].getRoleName(), attributes(ids[r]).get('live'), attributes(ids[r]).get('atomic'))
                                 for r in LIVE_REGIONS],
                'status row': ([describe(c) for c in children(ids['version-row'])], read(ids['version-row']).strip()),
                'sign-in error': read(ids['auth-error']),
                'headings': [(h, ids[h].getRoleName(), attributes(ids[h]).get('level'), ids[h].name, read(ids[h]))
                             for h, _, _ in HEADINGS],
                'brand': read(ids['brand-sub']),
                # the news: a list named by its heading, one item per card: date, title (a heading), body
                'news': (news.getRoleName(), news.name),
                'news items': [(item.getRoleName(), [read(p) for p in children(item)],
                                [(p.getRoleName(), attributes(p).get('level')) for p in children(item)][1])
                               for item in children(news)],
                'controls': [(c, ids[c].getRoleName(), ids[c].name) for c, _, _ in CONTROLS],
                'locale': [(t.getRoleName(), t.name, has_state(t, pyatspi.STATE_PRESSED))
                           for t in children(ids['locale-toggle'])],
                'play on': has_state(ids['btn-play'], pyatspi.STATE_ENABLED),
                'decoration': self.decoration(),
            }

        self.eventually(tree, {
            'live regions': [(r, 'status bar', 'polite', 'true') for r in LIVE_REGIONS],
            'status row': (['#version-text'], STATUS_UPDATE_AVAILABLE),
            'sign-in error': '',
            'headings': [(h, 'heading', str(level), text, text) for h, level, text in HEADINGS],
            'brand': 'LAUNCHER · v1.1.0',  # the version on offer
            'news': ('list', 'НОВОСТИ'),
            'news items': [('list item', [date, n['title'], n['body']], ('heading', '3'))
                           for n, date in zip(NEWS, NEWS_DATES)],
            'controls': [(c, role, name) for c, role, name in CONTROLS],
            'locale': [('toggle button', 'RU', True), ('toggle button', 'EN', False)],
            'play on': False,  # nothing to play before the update
            'decoration': [],
        })

    def test_2_keyboard_signed_out(self):
        w = self.window
        # From the page's start, Tab visits every control in reading order (the play button is off).
        order = ['RU', 'EN', '#min-btn', '#close-btn', '#more-link', '#login-input', '#password-input',
                 '#remember-me', '#login-btn', '#btn-update']
        for want in order:
            acc = w.tab_to(want)
            if want == '#remember-me':
                # Space toggles the box, and toggles it back
                for _ in range(2):
                    was = has_state(acc, pyatspi.STATE_CHECKED)
                    w.key(SPACE)
                    w.wait_for(lambda: has_state(w.element('remember-me'), pyatspi.STATE_CHECKED) != was,
                               f'Space to turn the remember box {"off" if was else "on"}')

        # Enter on the update button installs the release; the status line speaks each new line.
        since = len(w.events)
        w.key(ENTER)
        w.text_of('version-text', STATUS_UPDATED)
        w.live_event('version-row', STATUS_UPDATED, since)

    def test_3_sign_in_by_keyboard(self):
        w = self.window
        self.assertTrue(w.element('login-input').queryComponent().grabFocus())
        w.focus_on('#login-input', 'focus in the login field')
        w.type('demo')
        w.tab_to('#password-input')
        w.type('wrong')

        # Enter in the password field signs in; the refusal is read from the error line and spoken.
        since = len(w.events)
        w.key(ENTER)
        w.text_of('auth-error', REFUSAL)
        w.live_event('auth-error', REFUSAL, since)

        for _ in 'wrong':
            w.key(BACKSPACE)
        w.type('demo')
        w.key(ENTER)
        w.text_of('profile-name', 'demo')

    def test_4_signed_in_tree(self):
        w = self.window

        def tree():
            ids = w.elements()
            servers = ids['server-list']
            return {
                'profile': (read(ids['profile-name']), ids['logout-link'].getRoleName(), ids['logout-link'].name),
                'sign-in form': 'login-input' in ids,
                # the servers: a list, one item per row holding one button named by the row's text
                'servers': servers.getRoleName(),
                'server rows': [(item.getRoleName(), [(b.getRoleName(), b.name, has_state(b, pyatspi.STATE_ENABLED))
                                                  for b in children(item)])
                                for item in children(servers)],
                'decoration': self.decoration(),
            }

        button = 'push button'
        self.eventually(tree, {
            'profile': ('demo', button, 'выйти'),
            'sign-in form': False,
            'servers': 'list',
            'server rows': [('list item', [row]) for row in [
                (button, VELMOR, True), (button, ASHGROVE, True), (button, 'Durnask · на профилактике', False)]],
            'decoration': [],
        })

    def test_5_keyboard_signed_in(self):
        w = self.window
        toggles = children(w.element('locale-toggle'))
        self.assertTrue(toggles[0].queryComponent().grabFocus())
        w.focus_on('RU', 'focus on RU')
        for want in ['EN', '#min-btn', '#close-btn', '#more-link', '#logout-link', VELMOR, ASHGROVE,
                     '#btn-update', '#btn-play']:
            w.tab_to(want)

        # Enter and Space on a server row choose that server; the chosen one is marked current.
        def current():
            buttons = [b for item in children(w.element('server-list')) for b in children(item)]
            return [b.name for b in buttons if attributes(b).get('current') == 'true']
        for key, server in ((ENTER, ASHGROVE), (SPACE, VELMOR)):
            # the rows are drawn again on every push: find the button by its name each time
            button = w.wait_for(lambda: next((b for item in children(w.element('server-list'))
                                              for b in children(item) if b.name == server), None), server)
            self.assertTrue(button.queryComponent().grabFocus())
            w.focus_on(server, f'focus on {server}')
            w.key(key)
            self.eventually(current, [server])

        # Enter on EN switches the page to English; Space on RU switches it back.
        for key, (label, title) in ((ENTER, ('EN', 'GAME PANEL')), (SPACE, ('RU', 'ИГРОВАЯ ПАНЕЛЬ'))):
            toggle = next(t for t in children(w.element('locale-toggle')) if t.name == label)
            self.assertTrue(toggle.queryComponent().grabFocus())
            w.focus_on(label, f'focus on {label}')
            w.key(key)
            w.text_of('panel-title', title)

    def test_6_enter_on_close_ends_the_launcher(self):
        w = self.window
        self.assertTrue(w.element('close-btn').queryComponent().grabFocus())
        w.focus_on('#close-btn', 'focus on close')
        w.key(ENTER)
        self.assertEqual(self.launcher.wait(timeout=WAIT), 0)


def stop_accessibility_bus():
    """The session bus started the accessibility bus for this run; it would outlive the session."""
    try:
        bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                              'GetConnectionUnixProcessID', GLib.Variant('(s)', ('org.a11y.Bus',)),
                              GLib.VariantType('(u)'), Gio.DBusCallFlags.NONE, 2000)
        pid = reply.unpack()[0]
        os.kill(pid, signal.SIGTERM)
        # gone before the X server it talks to is
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(f'/proc/{pid}/stat') as f:
                    if f.read().rsplit(')', 1)[1].split()[0] == 'Z':
                        break
            except FileNotFoundError:
                break
            time.sleep(0.05)
    except (GLib.Error, ProcessLookupError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True, help='build folder with launcher, game_services, publish')
    args, rest = parser.parse_known_args()
    PageAccessibility.build = args.build
    try:
        # a runner of our own, which leaves the warning filter above in place
        runner = unittest.TextTestRunner(verbosity=2, failfast=True)
        result = unittest.main(argv=[sys.argv[0]] + rest, testRunner=runner, exit=False).result
    finally:
        stop_accessibility_bus()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == '__main__':
    main()
