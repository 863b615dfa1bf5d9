// The window chrome: dragging by the header, the language switch, minimise and close, and the texts that
// follow the pushed language.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage } from './harness.mjs';
import { state, RU, EN } from './fixtures.mjs';

const env = setup({ before, after });

async function press(page, target, button = 'left') {
  if (typeof target === 'string') {
    const box = await page.locator(target).first().boundingBox();
    target = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }
  await page.mouse.move(target.x, target.y);
  await page.mouse.down({ button });
  await page.mouse.up({ button });
}

test('a left press on the header drags the window, except on its buttons and language switch', async () => {
  // where, button -> the calls it makes
  const cases = [
    ['#brand-title', 'left', ['goDragWindow']],
    ['#brand-sub', 'left', ['goDragWindow']],
    ['.logo-icon', 'left', ['goDragWindow']],
    [{ x: 600, y: 42 }, 'left', ['goDragWindow']], // the empty middle of the header
    ['#brand-title', 'right', []],
    ['#brand-title', 'middle', []],
    ['.locale-btn[data-locale="Ru"]', 'left', ['goSetLocale']],
    ['.locale-btn[data-locale="En"]', 'left', ['goSetLocale']],
    // the toggle's own padding, at the middle of its left side: its rounded corners are outside it, and
    // engines differ on whether a press there hits it
    [{ sel: '#locale-toggle', dx: 2, dy: 16 }, 'left', []],
    ['#min-btn', 'left', ['goMinimize']],
    ['#min-btn svg', 'left', ['goMinimize']],
    ['#close-btn', 'left', ['goQuit']],
    ['#close-btn path', 'left', ['goQuit']],
    ['.panel-title', 'left', []], // outside the header
  ];
  const p = await openPage(env);
  try {
    await p.push(state({}));
    for (const [where, button, want] of cases) {
      await p.clearCalls();
      let target = where;
      if (where && where.sel) {
        const box = await p.page.locator(where.sel).boundingBox();
        target = { x: box.x + where.dx, y: box.y + where.dy };
      }
      await press(p.page, target, button);
      const got = (await p.calls()).map((c) => c.name);
      assert.deepEqual(got, want, `${JSON.stringify(where)} ${button}`);
    }
  } finally {
    await p.close();
  }
});

test('the window buttons and the language buttons send their own calls', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({}));
    await p.clearCalls();
    await p.page.click('.locale-btn[data-locale="En"]');
    await p.page.click('.locale-btn[data-locale="Ru"]');
    await p.page.click('#min-btn');
    await p.page.click('#close-btn');
    assert.deepEqual((await p.calls()).map((c) => [c.name, c.args]), [
      ['goSetLocale', ['En']],
      ['goSetLocale', ['Ru']],
      ['goMinimize', []],
      ['goQuit', []],
    ]);
    // the page changes language only when the launcher says so
    assert.equal(await p.text('.panel-title'), 'НОВОСТИ');
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'ru');
  } finally {
    await p.close();
  }
});

const MARKED = [
  ['.panel-title', 'text', 'news.title'],
  ['.more-link', 'text', 'news.more'],
  ['.right-header .title', 'text', 'panel.gamepanel'],
  ['.remember-row span', 'text', 'login.remember'],
  ['#login-btn', 'text', 'login.signin'],
  ['#logout-link', 'text', 'profile.logout'],
  ['#locale-toggle', 'title', 'locale.toggle.title'],
  ['#min-btn', 'title', 'window.minimize'],
  ['#close-btn', 'title', 'window.close'],
  ['#login-input', 'placeholder', 'login.username'],
  ['#password-input', 'placeholder', 'login.password'],
];

async function marked(page) {
  const out = {};
  for (const [sel, kind] of MARKED) {
    out[sel] = await page.$eval(sel, (el, k) => (k === 'text' ? el.textContent : el.getAttribute(k)), kind);
  }
  return out;
}

test('a push in a language sets every marked text, the root language and the active button', async () => {
  const p = await openPage(env);
  try {
    for (const [locale, table, lang] of [['En', EN, 'en'], ['Ru', RU, 'ru'], ['En', EN, 'en']]) {
      await p.push(state({ locale }));
      const want = Object.fromEntries(MARKED.map(([sel, , key]) => [sel, table[key]]));
      assert.deepEqual(await marked(p.page), want, locale);
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), lang);
      const active = await p.page.$$eval('.locale-btn.active', (els) => els.map((e) => e.dataset.locale));
      assert.deepEqual(active, [locale]);
      // untranslated texts stay as they are
      assert.equal(await p.text('#brand-title'), 'MORVENHAL');
      assert.deepEqual(await p.page.$$eval('.locale-btn', (els) => els.map((e) => e.textContent.trim())), ['RU', 'EN']);
    }
  } finally {
    await p.close();
  }
});

test('a push without strings keeps the last ones; a missing or empty text shows its key', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({ locale: 'En' }));
    await p.push({ mode: 'upToDate', status: 'x', busy: false, canPlay: false, loggedIn: false, rememberMe: false });
    assert.equal(await p.text('.panel-title'), 'NEWS');
    assert.equal(await p.text('#btn-update-text'), 'CHECK');

    const partial = { ...EN, 'news.title': '', 'button.play': undefined };
    delete partial['login.signin'];
    await p.push(state({ locale: 'En', i18n: partial }));
    assert.equal(await p.text('.panel-title'), 'news.title');
    assert.equal(await p.text('#login-btn'), 'login.signin');
    assert.equal(await p.text('#btn-play-text'), 'button.play');
    assert.equal(await p.text('.more-link'), 'Show all news →');
    // keys are looked up as they are, never through the object's prototype
    assert.equal(await p.page.evaluate(() => T('toString')), 'toString');
    assert.equal(await p.page.evaluate(() => T('constructor')), 'constructor');
  } finally {
    await p.close();
  }
});

test('a push without a locale keeps the root language and buttons, and the strings fall back to Russian formats', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({ locale: 'En' }));
    await p.push({ mode: 'upToDate', busy: false, canPlay: false, loggedIn: true, rememberMe: false, i18n: RU, servers: [{ id: 'a', name: 'A', region: 'EU', playersOnline: 1234, status: 'online' }] });
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'en');
    assert.deepEqual(await p.page.$$eval('.locale-btn.active', (els) => els.map((e) => e.dataset.locale)), ['En']);
    // strings without a locale are taken as Russian, so counts use the Russian grouping
    assert.match(await p.text('.server-mini-stats'), /^EU · 1[\u00a0\u202f ]234 в сети$/);
  } finally {
    await p.close();
  }
});
