// Shared set-up of the page tests: one page server and one headless Chromium per test file, a fresh
// browser context per test. The launcher's eleven bound functions are replaced by recording stubs that
// exist before the page's own script runs, as the real host guarantees.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const BOUND = [
  'goRecheck', 'goStartUpdate', 'goPlay', 'goQuit', 'goDragWindow', 'goMinimize',
  'goFetchNews', 'goLogin', 'goLogout', 'goSelectServer', 'goSetLocale',
];

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Starts the page server and resolves with its URL: by default the small static server beside these
// tests, or whatever PAGE_SERVER_CMD names (the launcher's own asset server in CI). Either prints the
// URL it serves as the first line of its standard output. The command runs from the repository's root.
export async function startServer() {
  const cmd = process.env.PAGE_SERVER_CMD;
  const child = cmd
    ? spawn('sh', ['-c', cmd], { cwd: path.resolve(here, '../../..'), stdio: ['pipe', 'pipe', 'inherit'], detached: true })
    : spawn(process.execPath, [path.join(here, 'static-server.mjs')], { stdio: ['pipe', 'pipe', 'inherit'], detached: true });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`page server printed no URL within 20 s: ${cmd || 'static-server.mjs'}`)), 20000);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`page server exited early (code ${code})`)); });
    lines.once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
  });
  child.removeAllListeners('exit');
  if (!/^http:\/\/[^/]+\/$/.test(url)) throw new Error(`page server printed an unexpected first line: ${JSON.stringify(url)}`);
  // keep draining its output so a chatty server never blocks on a full pipe
  lines.on('line', () => {});
  return {
    url,
    stop() {
      // the whole process group: a shell command may have started the server as its child
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
    },
  };
}

// playwright's launch() gives every browser a fresh temporary profile (user-data dir) of its own and
// removes it on close, so no state leaks between runs.
// PAGE_ENGINE=webkitgtk runs the same tests in WebKitGTK, the engine that shows the page on Linux.
export const ENGINE = process.env.PAGE_ENGINE || 'chromium';

export async function startBrowser() {
  const browser = ENGINE === 'webkitgtk'
    ? await (await import('./webkit/browser.mjs')).launch()
    : await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
  return { browser, close: () => browser.close() };
}

// Runs in the page before its scripts. `config.behaviour[name]` decides what a stub's promise does:
//   { resolve: value }  resolve with value (the default is null; goLogin resolves { ok: true })
//   { reject: text }    reject with an Error carrying text
//   { rejectValue: v }  reject with v itself (not an Error)
//   { defer: true }     stay pending until the test settles it through window.__settle(name, result)
// Names listed in `config.unbound` are not defined at all.
function installStubs(config) {
  window.__calls = [];
  window.__pending = {};
  window.__behaviour = config.behaviour || {};
  window.__settle = (name, outcome) => {
    const p = (window.__pending[name] || []).shift();
    if (!p) throw new Error('no pending call of ' + name);
    if (outcome && 'reject' in outcome) p.reject(new Error(outcome.reject));
    else p.resolve(outcome ? outcome.resolve : null);
  };
  for (const name of config.names) {
    if ((config.unbound || []).includes(name)) continue;
    window[name] = function (...args) {
      window.__calls.push({ name, args: JSON.parse(JSON.stringify(args)), at: performance.now() });
      const b = window.__behaviour[name];
      if (b && b.defer) {
        return new Promise((resolve, reject) => {
          (window.__pending[name] = window.__pending[name] || []).push({ resolve, reject });
        });
      }
      if (b && 'reject' in b) return Promise.reject(new Error(b.reject));
      if (b && 'rejectValue' in b) return Promise.reject(b.rejectValue);
      if (b && 'resolve' in b) return Promise.resolve(JSON.parse(JSON.stringify(b.resolve)));
      return Promise.resolve(name === 'goLogin' ? { ok: true } : null);
    };
  }
}

const TINY_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==',
  'base64',
);

// Opens the page in a fresh context. Every request is recorded; requests that leave the page server are
// answered here (a 1x1 PNG), so a test can tell exactly which outside addresses the page asked for.
export async function openPage(env, options = {}) {
  const context = await env.browser.newContext({
    viewport: { width: 1200, height: 700 },
    timezoneId: options.timezoneId || 'Asia/Tokyo',
    locale: 'en-US',
  });
  // a broken page should fail a test quickly rather than sit out playwright's 30 s default
  context.setDefaultTimeout(8000);
  const requests = [];
  const outside = [];
  const pageErrors = [];
  const consoleLines = [];
  const dialogs = [];
  const failedResponses = [];
  const finished = [];
  await context.route((url) => !url.href.startsWith(env.url), async (route) => {
    outside.push(route.request().url());
    await route.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG });
  });
  const page = await context.newPage();
  page.on('request', (r) => requests.push(r.url()));
  page.on('requestfinished', (r) => finished.push(r.url()));
  page.on('response', (r) => { if (r.status() >= 400) failedResponses.push(`${r.status()} ${r.url()}`); });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text() }));
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await page.addInitScript(installStubs, { names: BOUND, behaviour: options.behaviour || {}, unbound: options.unbound || [] });
  await page.goto(env.url, { waitUntil: 'load' });
  if (!(options.unbound || []).includes('goRecheck')) {
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'goRecheck'));
  }
  return {
    page, context, requests, finished, outside, pageErrors, consoleLines, dialogs, failedResponses,
    // A state document as the fixtures build it, sent as the launcher sends it: its language members
    // ("locale", "i18n", "months") as the strings message, only when they differ from the last ones
    // sent to this document, then the rest as the state. The page draws a push
    // at its next animation frame; a frame callback asked for after the push runs after that draw, so
    // the returned promise settles once the state is on screen.
    push: (state) => page.evaluate((s) => {
      const strings = {};
      for (const k of ['locale', 'i18n', 'months']) {
        if (!(k in s)) continue;
        strings[k] = s[k];
        delete s[k];
      }
      const text = JSON.stringify(strings);
      if (Object.keys(strings).length > 0 && text !== window.__stringsSent) {
        window.__stringsSent = text;
        window.uiStrings(strings);
      }
      window.uiUpdate(s);
      return new Promise((resolve) => requestAnimationFrame(() => resolve()));
    }, state),
    calls: (name) => page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), name),
    clearCalls: () => page.evaluate(() => { window.__calls.length = 0; }),
    text: (selector) => page.locator(selector).textContent(),
    close: () => context.close(),
  };
}

// One server and one browser for all tests of a file.
export function setup(t) {
  const env = {};
  t.before(async () => {
    const server = await startServer();
    const b = await startBrowser();
    Object.assign(env, { url: server.url, server, browser: b.browser, closeBrowser: b.close });
  });
  t.after(async () => {
    if (env.closeBrowser) await env.closeBrowser();
    if (env.server) env.server.stop();
  });
  return env;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls a condition on the test's side (for things recorded outside the page, like finished requests).
export async function until(cond, what, timeout = 15000) {
  const end = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// The computed value of a style property once any transition towards `want` has finished: polls until it
// equals `want` or the time is up, then returns what it is, so the caller's assertion shows the real value.
export async function settledStyle(page, selector, prop, want, timeout = 3000) {
  try {
    await page.waitForFunction(([s, p, w]) => {
      const el = document.querySelector(s);
      return el && getComputedStyle(el)[p] === w;
    }, [selector, prop, want], { timeout, polling: 25 });
  } catch { /* fall through: the assertion reports the value */ }
  return page.$eval(selector, (el, p) => getComputedStyle(el)[p], prop);
}
