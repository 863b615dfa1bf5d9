// The part of Playwright's browser, context and page API that the page tests use, backed by WebKitGTK (the
// engine the launcher shows its page in on Linux) through host.py. Selectors, roles, visibility and aria
// snapshots are Playwright's own: its injected script (shipped inside playwright-core) runs in the page,
// so getByRole and ariaSnapshot judge the WebKitGTK DOM exactly as they judge Chromium's. Clicks and keys
// are real GDK input events; each waits until the page has received it.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(here, 'host.py');

// Playwright keeps the injected script as a string literal inside its bundle; read it from there so the
// version always matches the playwright-core the tests pin.
let injectedSource;
function playwrightInjectedScript() {
  if (injectedSource) return injectedSource;
  const bundle = path.join(path.dirname(createRequire(import.meta.url).resolve('playwright-core/package.json')), 'lib/coreBundle.js');
  const marker = '\n    source5 = ';
  const text = fs.readFileSync(bundle, 'utf8');
  const at = text.indexOf('"packages/playwright-core/src/generated/injectedScriptSource.ts"');
  const start = text.indexOf(marker, at);
  if (at < 0 || start < 0) throw new Error(`no injected script found in ${bundle}`);
  const end = text.indexOf(';\n', start);
  const literal = text.slice(start + marker.length, end);
  injectedSource = new Function(`return ${literal}`)();
  return injectedSource;
}

// Installed before the page's own scripts: forwards console lines and uncaught errors to the host, counts
// the input events the page receives (so an action can wait for its events), and builds Playwright's
// injected script on first use.
function bridgeScript() {
  const options = {
    isUnderTest: false, sdkLanguage: 'javascript', frameSeq: 0, testIdAttributeName: 'data-testid',
    stableRafCount: 1, browserName: 'webkit', shouldPrependErrorPrefix: false, isUtilityWorld: false, customEngines: [],
  };
  return `(() => {
  const post = (m) => { try { window.webkit.messageHandlers.wkhost.postMessage(JSON.stringify(m)); } catch {} };
  const types = { log: 'log', info: 'info', warn: 'warning', error: 'error', debug: 'debug' };
  for (const [name, type] of Object.entries(types)) {
    const orig = console[name];
    console[name] = function (...args) {
      post({ event: 'console', type, text: args.map((a) => String(a)).join(' ') });
      return orig.apply(this, args);
    };
  }
  window.addEventListener('error', (e) => post({ event: 'pageerror', message: String(e.error || e.message) }));
  window.addEventListener('unhandledrejection', (e) => post({ event: 'pageerror', message: String(e.reason) }));
  const seen = { mousemove: 0, mousedown: 0, mouseup: 0, keydown: 0, keyup: 0 };
  for (const type of Object.keys(seen)) window.addEventListener(type, () => { seen[type]++; }, true);
  let injected;
  Object.defineProperty(window, '__wkhost', { value: {
    seen,
    injected() {
      if (!injected) {
        const module = {};
        ${playwrightInjectedScript()}
        injected = new (module.exports.InjectedScript())(globalThis, ${JSON.stringify(options)});
      }
      return injected;
    },
  } });
})();`;
}

function escapeForAttribute(value, exact) {
  if (value instanceof RegExp) return String(value);
  return `${JSON.stringify(value).replace(/\\\\/g, '\\\\\\\\')}${exact ? 's' : 'i'}`;
}

// Playwright's selector for getByRole, built the way its client builds it.
function roleSelector(role, o = {}) {
  const props = [];
  for (const k of ['checked', 'disabled', 'selected', 'expanded', 'includeHidden', 'level']) {
    if (o[k] !== undefined) props.push([k === 'includeHidden' ? 'include-hidden' : k, String(o[k])]);
  }
  if (o.name !== undefined) props.push(['name', escapeForAttribute(o.name, !!o.exact)]);
  if (o.pressed !== undefined) props.push(['pressed', String(o.pressed)]);
  return `internal:role=${role}${props.map(([n, v]) => `[${n}=${v}]`).join('')}`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Host {
  constructor(options, env) {
    this.next = 1;
    this.waiting = new Map();
    this.listeners = [];
    this.child = spawn('/usr/bin/python3', [HOST, JSON.stringify(options)], { stdio: ['pipe', 'pipe', 'inherit'], env });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.once('exit', (code, signal) => {
      for (const { reject } of this.waiting.values()) reject(new Error(`WebKitGTK host exited (${code ?? signal})`));
      this.waiting.clear();
    });
    this.ready = new Promise((resolve) => { this.onReady = resolve; });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      if (msg.event === 'ready') return this.onReady();
      if (msg.event) { for (const l of this.listeners) l(msg); return; }
      const w = this.waiting.get(msg.id);
      if (!w) return;
      this.waiting.delete(msg.id);
      if (msg.ok) w.resolve(msg.value); else w.reject(new Error(msg.error));
    });
  }

  call(cmd, args = {}) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      // a host that stops answering fails the call instead of the whole run
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(`WebKitGTK host did not answer ${cmd} within 60 s`));
      }, 60000);
      this.waiting.set(id, {
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.child.stdin.write(JSON.stringify({ id, cmd, ...args }) + '\n');
    });
  }

  async close() {
    if (this.child.exitCode === null) {
      this.call('close').catch(() => {});
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

function serialiseFunction(fn) {
  return typeof fn === 'function' ? fn.toString() : `() => (${fn})`;
}

class Mouse {
  constructor(page) { this.page = page; }
  move(x, y) { return this.page._input('mousemove', 'mouse', { type: 'move', x, y }); }
  down(o = {}) { return this.page._input('mousedown', 'mouse', { type: 'down', button: o.button || 'left', ...this.page._pointer }); }
  up(o = {}) { return this.page._input('mouseup', 'mouse', { type: 'up', button: o.button || 'left', ...this.page._pointer }); }
}

class Keyboard {
  constructor(page) { this.page = page; }
  async down(key) { await this.page._input('keydown', 'key', { type: 'down', key }); }
  async up(key) { await this.page._input('keyup', 'key', { type: 'up', key }); }
  async press(key) { await this.down(key); await this.up(key); }
}

class Locator {
  constructor(page, selector) { this.page = page; this.selector = selector; }
  locator(sel) { return new Locator(this.page, `${this.selector} >> ${sel}`); }
  getByRole(role, o) { return this.locator(roleSelector(role, o)); }
  first() { return new Locator(this.page, `${this.selector} >> nth=0`); }
  nth(i) { return new Locator(this.page, `${this.selector} >> nth=${i}`); }
  count() { return this.page._withAll(this.selector, (els) => els.length); }
  async all() { return Array.from({ length: await this.count() }, (_, i) => this.nth(i)); }
  allInnerTexts() { return this.page._withAll(this.selector, (els) => els.map((e) => e.innerText)); }
  evaluate(fn, arg) { return this.page._withOne(this.selector, fn, arg); }
  textContent() { return this.evaluate((e) => e.textContent); }
  innerText() { return this.evaluate((e) => e.innerText); }
  getAttribute(name) { return this.evaluate((e, n) => e.getAttribute(n), name); }
  isDisabled() { return this.page.isDisabled(this.selector); }
  isVisible() { return this.page.isVisible(this.selector); }
  boundingBox() {
    return this.evaluate((e) => {
      const r = e.getBoundingClientRect();
      if (!r.width && !r.height && !e.getClientRects().length) return null;
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
  }
  ariaSnapshot() { return this.evaluate((e) => window.__wkhost.injected().ariaSnapshot(e, { mode: 'default' })); }
  click(o) { return this.page.click(this.selector, o); }
}

class Page {
  constructor(context, host) {
    this.context = context;
    this.host = host;
    this.handlers = new Map();
    this.mouse = new Mouse(this);
    this.keyboard = new Keyboard(this);
    this._pointer = { x: 0, y: 0 };
    this._url = 'about:blank';
    host.listeners.push((msg) => this._event(msg));
  }

  _emit(name, value) { for (const h of this.handlers.get(name) || []) h(value); }

  _event(msg) {
    // a request never carries its fragment; WebKit's resource still names it
    const url = msg.url && msg.url.replace(/#.*/, '');
    const request = { url: () => url };
    switch (msg.event) {
      case 'request':
        this._emit('request', request);
        this.context._routeRequest(url);
        break;
      case 'response': this._emit('response', { url: () => url, status: () => msg.status }); break;
      case 'requestfinished': this._emit('requestfinished', request); break;
      case 'console': this._emit('console', { type: () => msg.type, text: () => msg.text }); break;
      case 'pageerror': this._emit('pageerror', new Error(msg.message)); break;
      case 'dialog': this._emit('dialog', { message: () => msg.message, dismiss: async () => {}, accept: async () => {} }); break;
      default: break;
    }
  }

  on(name, handler) {
    if (!this.handlers.has(name)) this.handlers.set(name, []);
    this.handlers.get(name).push(handler);
    return this;
  }

  get _timeout() { return this.context._timeout; }

  addInitScript(fn, arg) {
    const source = typeof fn === 'function' ? `(${fn.toString()})(${JSON.stringify(arg)})` : String(fn);
    return this.host.call('addInitScript', { source });
  }

  async goto(url) {
    await this.host.call('goto', { url });
    this._url = url;
  }

  url() { return this._url; }

  // Runs fn(...args) in the page and returns its (awaited) result, carried as JSON like Playwright's own
  // serialisation of plain values.
  async _run(fnSource, args) {
    const body = `return (async () => {
      const r = await (${fnSource})(...${JSON.stringify(args.map((a) => (a === undefined ? null : a)))}.map((a, i) => ${JSON.stringify(args.map((a) => a === undefined))}[i] ? undefined : a));
      return JSON.stringify(r === undefined ? { u: 1 } : { v: r });
    })();`;
    const out = JSON.parse(await this.host.call('eval', { body }));
    return 'u' in out ? undefined : out.v;
  }

  evaluate(fn, arg) { return this._run(serialiseFunction(fn), [arg]); }

  async waitForFunction(fn, arg, o = {}) {
    const timeout = o.timeout ?? this._timeout;
    const end = Date.now() + timeout;
    for (;;) {
      if (await this.evaluate(fn, arg)) return true;
      if (Date.now() > end) throw new Error(`page.waitForFunction: Timeout ${timeout}ms exceeded`);
      await sleep(typeof o.polling === 'number' ? o.polling : 16);
    }
  }

  _withAll(selector, fn, arg) {
    return this._run(`(sel, src, a) => {
      const inj = window.__wkhost.injected();
      const els = inj.querySelectorAll(inj.parseSelector(sel), document);
      return (0, eval)('(' + src + ')')(els, a);
    }`, [selector, fn.toString(), arg]);
  }

  // One element (an error when several match, as Playwright's strict locators do), waited for until the
  // context's time-out; fn(element, arg) runs on it.
  async _withOne(selector, fn, arg, { strict = true, state = 'attached', timeout } = {}) {
    const limit = timeout ?? this._timeout;
    const end = Date.now() + limit;
    for (;;) {
      const r = await this._run(`(sel, src, a, strict, state) => {
        const inj = window.__wkhost.injected();
        const els = inj.querySelectorAll(inj.parseSelector(sel), document);
        if (strict && els.length > 1) return { error: 'strict mode violation: ' + sel + ' resolved to ' + els.length + ' elements' };
        const el = els[0];
        if (!el || (state === 'visible' && !inj.elementState(el, 'visible', true).matches)) return { missing: true };
        return { value: (0, eval)('(' + src + ')')(el, a) };
      }`, [selector, fn.toString(), arg, strict, state]);
      if (r.error) throw new Error(r.error);
      if (!r.missing) return r.value;
      if (Date.now() > end) throw new Error(`Timeout ${limit}ms exceeded waiting for ${selector}`);
      await sleep(25);
    }
  }

  $eval(selector, fn, arg) { return this._withOne(selector, fn, arg, { strict: false }); }
  $$eval(selector, fn, arg) { return this._withAll(selector, fn, arg); }
  locator(selector) { return new Locator(this, selector); }
  getByRole(role, o) { return new Locator(this, roleSelector(role, o)); }
  title() { return this.evaluate(() => document.title); }
  getAttribute(sel, name) { return this._withOne(sel, (e, n) => e.getAttribute(n), name); }
  inputValue(sel) { return this._withOne(sel, (e) => e.value); }
  isChecked(sel) { return this._withOne(sel, (e) => window.__wkhost.injected().elementState(e, 'checked', true).matches); }
  isDisabled(sel) { return this._withOne(sel, (e) => window.__wkhost.injected().elementState(e, 'disabled', true).matches); }
  isEnabled(sel) { return this._withOne(sel, (e) => window.__wkhost.injected().elementState(e, 'enabled', true).matches); }
  isVisible(sel) {
    return this._withAll(sel, (els) => {
      if (els.length > 1) throw new Error('strict mode violation');
      return !!els[0] && window.__wkhost.injected().elementState(els[0], 'visible', true).matches;
    });
  }
  waitForSelector(sel, o = {}) { return this._withOne(sel, () => true, undefined, { strict: false, state: 'visible', timeout: o.timeout }); }
  focus(sel) { return this._withOne(sel, (e) => { e.focus(); }); }

  // Sends one input event and waits until the page has seen an event of that type (a disabled control gets
  // no mouse events at all, so the wait is short and not an error).
  async _input(type, cmd, args) {
    const before = await this.evaluate((t) => window.__wkhost.seen[t], type);
    if (cmd === 'mouse') this._pointer = { x: args.x, y: args.y };
    await this.host.call(cmd, args);
    await this._run(`(t, before, ms) => new Promise((resolve) => {
      const end = performance.now() + ms;
      const check = () => (window.__wkhost.seen[t] > before || performance.now() > end ? resolve() : setTimeout(check, 2));
      check();
    })`, [type, before, type === 'mousemove' ? 300 : 1000]);
  }

  // Playwright's click: the element scrolled into view, visible, enabled and the topmost thing at its
  // centre (unless forced), then a real press and release there.
  async click(sel, o = {}) {
    const end = Date.now() + this._timeout;
    for (;;) {
      const r = await this._withOne(sel, (e, force) => {
        const inj = window.__wkhost.injected();
        e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        if (!force && !inj.elementState(e, 'visible', true).matches) return { wait: 'visible' };
        if (!force && !inj.elementState(e, 'enabled', true).matches) return { wait: 'enabled' };
        const rect = [...e.getClientRects()].find((q) => q.width * q.height >= 1) || e.getBoundingClientRect();
        const x = rect.x + rect.width / 2;
        const y = rect.y + rect.height / 2;
        const hit = document.elementFromPoint(x, y);
        if (!force && hit && hit !== e && !e.contains(hit) && !(e.control && e.control === hit)) return { wait: 'hit target' };
        return { x, y };
      }, !!o.force);
      if (!r.wait) {
        await this.mouse.move(r.x, r.y);
        await this.mouse.down(o);
        await this.mouse.up(o);
        return;
      }
      if (Date.now() > end) throw new Error(`click ${sel}: waiting for ${r.wait}`);
      await sleep(25);
    }
  }

  async fill(sel, value) {
    await this._withOne(sel, (e, v) => {
      e.focus();
      e.select();
      if (v) document.execCommand('insertText', false, v);
      else document.execCommand('delete');
    }, value, { state: 'visible' });
  }

  async press(sel, key) {
    await this.focus(sel);
    await this.keyboard.press(key);
  }

  async _setChecked(sel, want) {
    if (await this.isChecked(sel) !== want) await this.click(sel);
    if (await this.isChecked(sel) !== want) throw new Error(`clicking ${sel} did not change its state`);
  }

  check(sel) { return this._setChecked(sel, true); }
  uncheck(sel) { return this._setChecked(sel, false); }
  screenshot(o) { return this.host.call('snapshot', { path: o.path }); }
  close() { return this.host.close(); }
}

// Requests that leave the page server go through this proxy, so nothing reaches the network: a routed
// http request gets what its route's fulfil() gave, anything else (https included) a refusal.
class OutsideProxy {
  constructor() {
    this.fulfilled = new Map();
    this.server = http.createServer(async (req, res) => {
      const end = Date.now() + 2000;
      while (!this.fulfilled.has(req.url) && Date.now() < end) await sleep(10);
      const f = this.fulfilled.get(req.url);
      if (!f) { res.writeHead(502); res.end(); return; }
      res.writeHead(f.status || 200, { 'Content-Type': f.contentType || 'application/octet-stream' });
      res.end(f.body);
    });
    this.server.on('connect', (_req, socket) => { socket.end('HTTP/1.1 502 Bad Gateway\r\n\r\n'); });
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  stop() { this.server.closeAllConnections(); this.server.close(); }
}

class Context {
  constructor(browser, options) {
    this.browser = browser;
    this.options = options;
    this.routes = [];
    this.pages = [];
    this._timeout = 30000;
  }

  setDefaultTimeout(ms) { this._timeout = ms; }

  async route(match, handler) { this.routes.push({ match, handler }); }

  _routeRequest(url) {
    const route = this.routes.find((r) => r.match(new URL(url)));
    if (!route) return;
    route.handler({
      request: () => ({ url: () => url }),
      fulfill: async ({ status, contentType, body }) => { this.browser.proxy.fulfilled.set(url, { status, contentType, body }); },
      continue: async () => {},
      abort: async () => {},
    });
  }

  // Each page is its own host process: the time zone a page sees is fixed when its web process starts.
  async newPage() {
    const { viewport = { width: 1280, height: 720 }, timezoneId, locale } = this.options;
    const host = await this.browser._host({
      width: viewport.width, height: viewport.height, languages: locale ? [locale] : [], timezone: timezoneId || process.env.TZ || 'UTC',
    });
    const page = new Page(this, host);
    this.pages.push(page);
    return page;
  }

  async close() { await Promise.all(this.pages.map((p) => p.close())); }
}

async function startHost(options, proxyUrl) {
  const { timezone, ...rest } = options;
  const host = new Host({ ...rest, proxy: proxyUrl }, { ...process.env, TZ: timezone });
  await Promise.race([host.ready, host.exited.then(() => { throw new Error('WebKitGTK host exited before it was ready'); })]);
  await host.call('addInitScript', { source: bridgeScript() });
  return host;
}

export async function launch() {
  const proxy = new OutsideProxy();
  const proxyUrl = await proxy.start();
  const contexts = [];
  // A host takes a second or two to start; the next page most likely wants the same settings, so one is
  // started ahead while the current page runs.
  let spare = null;
  return {
    proxy,
    proxyUrl,
    async _host(options) {
      const key = JSON.stringify(options);
      let host;
      if (spare && spare.key === key) host = await spare.host;
      else if (spare) spare.host.then((h) => h.close(), () => {});
      if (!host) host = await startHost(options, proxyUrl);
      const next = startHost(options, proxyUrl);
      next.catch(() => {});
      spare = { key, host: next };
      return host;
    },
    async newContext(options = {}) {
      const c = new Context(this, options);
      contexts.push(c);
      return c;
    },
    async close() {
      await Promise.all(contexts.map((c) => c.close()));
      if (spare) await spare.host.then((h) => h.close(), () => {});
      proxy.stop();
    },
  };
}
