// What a screen reader gets from the page: every shown text found through the accessibility tree by its
// role and name, live regions that speak only when their text changes, controls named in the pushed
// language, and a keyboard path through every control with a visible ring and Enter/Space presses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage } from './harness.mjs';
import { state, SERVERS, NEWS, RU, EN } from './fixtures.mjs';

const env = setup({ before, after });

const GOLD = 'rgb(255, 200, 87)';

async function openWithNews() {
  const p = await openPage(env, { behaviour: { goFetchNews: { resolve: NEWS } } });
  await p.page.waitForFunction(() => document.querySelectorAll('.news-card').length === 3);
  return p;
}

// The accessibility tree's own reading of an element (Chromium's, as Playwright renders it).
const tree = (page, selector) => page.locator(selector).ariaSnapshot();

test('the status line, the sign-in error, the news, the game panel and its servers are read by role', async () => {
  const p = await openWithNews();
  const { page } = p;
  try {
    await p.push(state({ mode: 'checking', status: 'Проверка обновлений...', authError: 'Неверный пароль' }));

    // both live regions, with the text on screen (the spinner is not part of it)
    assert.equal(await tree(page, '#version-row'), '- status: Проверка обновлений...');
    assert.equal(await tree(page, '#auth-error'), '- status: Неверный пароль');
    for (const id of ['version-row', 'auth-error']) {
      assert.equal(await page.locator('#' + id).getAttribute('aria-live'), 'polite', id);
    }
    assert.equal(await page.getByRole('status').count(), 2);

    assert.equal(await page.getByRole('heading', { name: 'MORVENHAL', level: 1 }).count(), 1);
    assert.equal(await page.getByRole('heading', { name: 'НОВОСТИ', level: 2 }).count(), 1);
    const panelTitle = page.getByRole('heading', { name: 'ИГРОВАЯ ПАНЕЛЬ', level: 2, exact: true });
    assert.equal(await panelTitle.getAttribute('id'), 'panel-title');
    assert.equal(await panelTitle.innerText(), 'ИГРОВАЯ ПАНЕЛЬ');

    // news: a list of three items, each with its date, its title as a heading and its body
    const news = page.getByRole('list', { name: 'НОВОСТИ' }).getByRole('listitem');
    assert.equal(await news.count(), 3);
    assert.equal(await tree(page, '.news-card:first-child'), [
      '- listitem:',
      '  - text: 05 МАР 2025',
      '  - heading "Осада Чёрной Крепости" [level=3]',
      '  - text: Новый рейд на 20 игроков открыт для всех гильдий.',
    ].join('\n'));
    assert.deepEqual(
      await news.getByRole('heading', { level: 3 }).allInnerTexts(),
      NEWS.map((n) => n.title),
    );

    // signed in: the profile and the servers, one list item each, selectable ones as buttons
    await p.push(state({ locale: 'En', status: 'Client up to date · 1.4.2', loggedIn: true, userName: 'hero', servers: SERVERS, selectedServer: 'eu-2' }));
    assert.equal(await tree(page, '#version-row'), '- status: Client up to date · 1.4.2');
    assert.equal(await tree(page, '.profile-text'), '- text: hero\n- button "log out"');
    const rows = page.getByRole('complementary', { name: 'GAME PANEL' }).getByRole('list').getByRole('listitem');
    // WebKit ends the innerText of an item whose last child is a block with a line break; Chromium does not
    assert.deepEqual((await rows.allInnerTexts()).map((t) => t.replace(/\n+$/, '')), [
      'Аркадия\nEU · 1,234 online', 'Вельмор\nEU · 87 online', 'Северный предел\nRU · maintenance', 'Dawnreach\nUS · unavailable',
    ]);
    const buttons = [];
    for (const row of await rows.all()) {
      const button = row.getByRole('button');
      buttons.push([
        await button.evaluate((el) => el.textContent),
        await button.isDisabled(),
        await button.getAttribute('aria-current'),
      ]);
    }
    assert.deepEqual(buttons, [
      ['АркадияEU · 1,234 online', false, null],
      ['ВельморEU · 87 online', false, 'true'],
      ['Северный пределRU · maintenance', true, null],
      ['DawnreachUS · unavailable', true, null],
    ]);

    // nothing decorative reaches the tree: no image, no empty group from an icon, dot, stripe or thumbnail
    const whole = await tree(page, 'body');
    assert.doesNotMatch(whole, /\bimg\b|\bimage\b|graphics/);
    assert.equal(await page.getByRole('img').count(), 0);
  } finally {
    await p.close();
  }
});

test('the controls are named in the pushed language, and the language buttons say which is on', async () => {
  const p = await openWithNews();
  const { page } = p;
  try {
    for (const [locale, table] of [['Ru', RU], ['En', EN], ['Ru', RU]]) {
      await p.push(state({ locale }));
      const names = [
        ['button', table['window.minimize']],
        ['button', table['window.close']],
        ['group', table['locale.toggle.title']],
        ['button', table['news.more']],
        ['textbox', table['login.username']],
        ['textbox', table['login.password']],
        ['checkbox', table['login.remember']],
        ['button', table['login.signin']],
        ['button', table['button.check']],
        ['button', table['button.play']],
      ];
      for (const [role, name] of names) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${locale}: ${role} "${name}"`);
      }
      assert.equal(await page.getByRole('button', { name: 'RU', pressed: locale === 'Ru' }).count(), 1, locale);
      assert.equal(await page.getByRole('button', { name: 'EN', pressed: locale === 'En' }).count(), 1, locale);
    }
  } finally {
    await p.close();
  }
});

test('a push that repeats the status line or the sign-in error leaves the live regions untouched', async () => {
  const p = await openPage(env);
  const { page } = p;
  try {
    const cases = [
      ['checking', 'Проверка обновлений...'],
      ['upToDate', 'Клиент актуален · 1.4.2'],
    ];
    for (const [mode, status] of cases) {
      const pushed = state({ mode, status, authError: 'Неверный пароль' });
      await p.push(pushed);
      await page.evaluate(() => {
        window.__mutations = 0;
        window.__observer = new MutationObserver((list) => { window.__mutations += list.length; });
        for (const id of ['version-row', 'auth-error']) {
          window.__observer.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
        }
      });
      await p.push(pushed);
      await p.push({ ...pushed, canPlay: true });
      assert.equal(await page.evaluate(() => { window.__observer.disconnect(); return window.__mutations; }), 0, mode);
      // a change is still written
      await p.push(state({ mode, status: status + '!', authError: 'Другая ошибка' }));
      assert.equal(await page.locator('#version-text').textContent(), (mode === 'checking' ? ' ' : '') + status + '!');
      assert.equal(await page.locator('#auth-error').textContent(), 'Другая ошибка');
    }
  } finally {
    await p.close();
  }
});

// The focused control, told by id, language or server id.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const row = el.closest('.server-mini');
    if (row) return 'server:' + row.dataset.id;
    return el.id || ('locale:' + el.dataset.locale);
  });
}

// Tabs past the last control (focus leaves the page) so the walk starts from the top of the page.
async function tabOrder(page, steps) {
  for (let i = 0; i < 40 && await focused(page) !== null; i++) await page.keyboard.press('Tab');
  assert.equal(await focused(page), null, 'focus never left the page');
  const seen = [];
  for (let i = 0; i < steps; i++) {
    await page.keyboard.press('Tab');
    seen.push(await focused(page));
  }
  return seen;
}

test('Tab walks every enabled control from the header through the panels to the footer', async () => {
  const cases = [
    ['signed out', state({ canPlay: false }), [
      'locale:Ru', 'locale:En', 'min-btn', 'close-btn', 'more-link',
      'login-input', 'password-input', 'remember-me', 'login-btn', 'btn-update',
    ]],
    ['signed in', state({ loggedIn: true, userName: 'hero', servers: SERVERS, selectedServer: 'eu-1', canPlay: true }), [
      'locale:Ru', 'locale:En', 'min-btn', 'close-btn', 'more-link',
      'logout-link', 'server:eu-1', 'server:eu-2', 'btn-update', 'btn-play',
    ]],
  ];
  const p = await openWithNews();
  try {
    for (const [name, pushed, want] of cases) {
      await p.push(pushed);
      assert.deepEqual(await tabOrder(p.page, want.length), want, name);
    }
    // the poll's pushes redraw the server rows: focus stays on the same server and Tab goes on from there
    await p.page.focus('.server-mini[data-id="eu-2"] .server-mini-body');
    await p.push(cases[1][1]);
    assert.equal(await focused(p.page), 'server:eu-2');
    await p.page.keyboard.press('Tab');
    assert.equal(await focused(p.page), 'btn-update');
  } finally {
    await p.close();
  }
});

test('the keyboard focus shows a gold ring that a mouse click does not', async () => {
  const p = await openWithNews();
  const { page } = p;
  try {
    await p.push(state({ loggedIn: true, userName: 'hero', servers: SERVERS, canPlay: true }));
    const ring = (selector) => page.$eval(selector, (el) => {
      const s = getComputedStyle(el);
      return s.outlineStyle === 'none' ? 'none' : `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
    });
    // the control Tab lands on -> the element that draws the ring
    const cases = [
      ['locale:Ru', '.locale-btn[data-locale="Ru"]'],
      ['min-btn', '#min-btn'],
      ['close-btn', '#close-btn'],
      ['more-link', '#more-link'],
      ['logout-link', '#logout-link'],
      ['server:eu-1', '.server-mini[data-id="eu-1"]'],
      ['btn-update', '#btn-update'],
      ['btn-play', '#btn-play'],
    ];
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    for (const [stop, selector] of cases) {
      while (await focused(page) !== stop) await page.keyboard.press('Tab');
      assert.equal(await ring(selector), `solid 2px ${GOLD}`, stop);
    }
    await page.click('#btn-update');
    assert.equal(await focused(page), 'btn-update');
    assert.equal(await ring('#btn-update'), 'none');
  } finally {
    await p.close();
  }
});

test('Enter and Space press every kind of control', async () => {
  // control to focus, key -> the call it makes
  const cases = [
    ['.locale-btn[data-locale="En"]', 'Enter', ['goSetLocale', ['En']]],
    ['#min-btn', ' ', ['goMinimize', []]],
    ['#close-btn', 'Enter', ['goQuit', []]],
    ['.server-mini[data-id="eu-2"] .server-mini-body', 'Enter', ['goSelectServer', ['eu-2']]],
    ['.server-mini[data-id="eu-1"] .server-mini-body', ' ', ['goSelectServer', ['eu-1']]],
    ['#logout-link', 'Enter', ['goLogout', []]],
    ['#logout-link', ' ', ['goLogout', []]],
    ['#btn-play', ' ', ['goPlay', []]],
  ];
  const p = await openWithNews();
  const { page } = p;
  try {
    await p.push(state({ loggedIn: true, userName: 'hero', servers: SERVERS, selectedServer: 'eu-1', canPlay: true }));
    for (const [selector, key, want] of cases) {
      await p.clearCalls();
      await page.focus(selector);
      assert.equal(await page.$eval(selector, (el) => el === document.activeElement), true, selector);
      await page.keyboard.press(key);
      const got = (await p.calls()).map((c) => [c.name, c.args]);
      assert.deepEqual(got, [want], `${selector} ${JSON.stringify(key)}`);
    }
    // Space on a control that is not a real button must not scroll the panel under it
    assert.equal(await page.$eval('.right-content', (el) => el.scrollTop), 0);

    // the news link acknowledges a key press as it does a click
    for (const key of ['Enter', ' ']) {
      await page.focus('#more-link');
      await page.keyboard.press(key);
      assert.equal(await page.$eval('#more-link', (el) => el.style.color), 'var(--accent-gold)', JSON.stringify(key));
      await page.waitForFunction(() => document.getElementById('more-link').style.color === '');
    }

    // signed out: Enter in a field and on the sign-in button signs in
    await p.push(state({ canPlay: false }));
    await page.fill('#login-input', 'hero');
    await page.fill('#password-input', 'secret');
    await p.clearCalls();
    await page.focus('#login-btn');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('login-btn').disabled);
    assert.deepEqual((await p.calls()).map((c) => [c.name, c.args]), [['goLogin', ['hero', 'secret', false]]]);
  } finally {
    await p.close();
  }
});
