// The page as it stands before the launcher's first push, what it loads, and how it starts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage, sleep } from './harness.mjs';

const env = setup({ before, after });

test('before the first push the page shows its built-in Russian texts and empty controls', async () => {
  const p = await openPage(env);
  try {
    const { page } = p;
    assert.equal(await page.title(), 'Morvenhal');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
    assert.equal(await page.evaluate(() => document.documentElement.id), 'html-root');
    assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');

    const texts = {
      '.panel-title': 'НОВОСТИ',
      '.more-link': 'Показать все новости →',
      '.right-header .title': 'ИГРОВАЯ ПАНЕЛЬ',
      '.remember-row span': 'Запомнить меня',
      '#login-btn': 'ВОЙТИ',
      '#logout-link': 'выйти',
      '#brand-title': 'MORVENHAL',
      '#brand-sub': 'LAUNCHER · v—',
      '#profile-name': '—',
      '#version-text': '',
      '#btn-update-text': '',
      '#btn-play-text': '',
      '#auth-error': '',
      '.locale-btn[data-locale="Ru"]': 'RU',
      '.locale-btn[data-locale="En"]': 'EN',
    };
    for (const [sel, want] of Object.entries(texts)) {
      assert.equal((await p.text(sel)).trim(), want, sel);
    }
    const attrs = [
      ['#locale-toggle', 'title', 'Язык интерфейса и игры'],
      ['#min-btn', 'title', 'Свернуть'],
      ['#close-btn', 'title', 'Закрыть'],
      ['#login-input', 'placeholder', 'Логин'],
      ['#password-input', 'placeholder', 'Пароль'],
      ['#login-input', 'autocomplete', 'username'],
      ['#password-input', 'autocomplete', 'current-password'],
      ['#password-input', 'type', 'password'],
    ];
    for (const [sel, attr, want] of attrs) {
      assert.equal(await page.getAttribute(sel, attr), want, `${sel} ${attr}`);
    }

    assert.equal(await page.isDisabled('#btn-update'), true);
    assert.equal(await page.isDisabled('#btn-play'), true);
    assert.equal(await page.isChecked('#remember-me'), true);
    assert.equal(await page.isVisible('#login-card'), true);
    assert.equal(await page.isVisible('#profile-card'), false);
    assert.equal(await page.locator('.news-card').count(), 0);
    assert.equal(await page.locator('.server-mini').count(), 0);
    assert.equal(await page.evaluate(() => document.getElementById('progress').classList.contains('active')), false);
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

test('on load the page asks for an update check once and for three news items once', async () => {
  const p = await openPage(env);
  try {
    await p.page.waitForFunction(() => window.__calls.some((c) => c.name === 'goFetchNews'));
    await sleep(100);
    const calls = await p.calls();
    assert.deepEqual(calls.filter((c) => c.name === 'goRecheck').map((c) => c.args), [[]]);
    assert.deepEqual(calls.filter((c) => c.name === 'goFetchNews').map((c) => c.args), [[3]]);
    const others = calls.filter((c) => c.name !== 'goRecheck' && c.name !== 'goFetchNews');
    assert.deepEqual(others, [], 'nothing else is called on its own');
  } finally {
    await p.close();
  }
});

test('the page loads only its own files, all of which exist, and makes no outside request', async () => {
  const p = await openPage(env);
  try {
    const { page } = p;
    await page.evaluate(() => document.fonts.ready);
    await sleep(200);
    const base = new URL(env.url);
    for (const u of p.requests) {
      const url = new URL(u);
      assert.equal(url.origin, base.origin, `request left the page server: ${u}`);
      assert.ok(url.pathname === '/' || url.pathname.startsWith('/assets/'), `unexpected path: ${u}`);
    }
    assert.deepEqual(p.outside, []);
    assert.deepEqual(p.failedResponses, []);
    const paths = p.requests.map((u) => new URL(u).pathname);
    for (const want of ['/assets/bg.jpg', '/assets/favicon.svg']) assert.ok(paths.includes(want), `${want} was loaded`);
    assert.ok(paths.some((x) => x.startsWith('/assets/fonts/') && x.endsWith('.woff2')), 'a font file was loaded');
  } finally {
    await p.close();
  }
});

test('the display and body fonts come from the local copies, Cyrillic included', async () => {
  const p = await openPage(env);
  try {
    const loaded = await p.page.evaluate(async () => {
      await Promise.all([
        document.fonts.load('700 22px Cinzel', 'MORVENHAL'),
        document.fonts.load('500 16px Cinzel', 'A'),
        document.fonts.load('600 16px Cinzel', 'A'),
        document.fonts.load('400 13px Inter', 'Логин'),
        document.fonts.load('700 13px Inter', 'Login'),
      ]);
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`);
    });
    for (const want of ['Cinzel 500', 'Cinzel 600', 'Cinzel 700', 'Inter 400', 'Inter 700']) {
      assert.ok(loaded.includes(want), `${want} loaded (got ${loaded.join(', ')})`);
    }
    const fontPaths = p.requests.map((u) => new URL(u).pathname).filter((x) => x.startsWith('/assets/fonts/'));
    assert.ok(fontPaths.includes('/assets/fonts/inter-cyrillic-400-normal.woff2'), 'Cyrillic subset of Inter fetched');
    const families = await p.page.evaluate(() => {
      const css = getComputedStyle(document.documentElement);
      return [css.getPropertyValue('--font-display').trim(), css.getPropertyValue('--font-body').trim()];
    });
    assert.match(families[0], /^['"]?Cinzel['"]?, Georgia, ['"]Times New Roman['"], serif$/);
    assert.match(families[1], /^['"]?Inter['"]?, ['"]Segoe UI['"], system-ui, sans-serif$/);
  } finally {
    await p.close();
  }
});

test('without any bound function the page still loads and its own controls do not throw', async () => {
  const p = await openPage(env, { unbound: ['goRecheck', 'goFetchNews', 'goDragWindow', 'goSetLocale'] });
  try {
    const { page } = p;
    await page.click('#brand-title');
    await page.click('.locale-btn[data-locale="En"]');
    await page.click('.more-link');
    await sleep(100);
    assert.deepEqual(p.pageErrors, []);
    assert.deepEqual(await p.calls(), []);
    assert.equal(await page.locator('.news-card').count(), 0);
  } finally {
    await p.close();
  }
});
