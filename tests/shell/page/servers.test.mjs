// The server list: rows, their classes and texts, player counts grouped per language, and which rows can
// be chosen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage, settledStyle } from './harness.mjs';
import { state, SERVERS } from './fixtures.mjs';

const env = setup({ before, after });

async function rows(page) {
  return page.$$eval('#server-list > *', (els) => els.map((el) => ({
    classes: [...el.classList].sort(),
    id: el.dataset.id,
    dot: [...el.querySelector('.server-mini-dot').classList].sort(),
    name: el.querySelector('.server-mini-name').textContent,
    stats: el.querySelector('.server-mini-stats').textContent,
    elements: el.querySelectorAll('.server-mini-body *').length,
  })));
}

test('each server becomes a row with its classes, dot, name and stats, in the given order', async () => {
  const p = await openPage(env);
  try {
    const servers = [...SERVERS, { id: 'x-1', name: 'Тестовый', region: 'EU', playersOnline: 5, status: 'starting' }];
    await p.push(state({ loggedIn: true, userName: 'hero', servers, selectedServer: 'eu-2' }));
    assert.deepEqual(await rows(p.page), [
      { classes: ['server-mini'], id: 'eu-1', dot: ['online', 'server-mini-dot'], name: 'Аркадия', stats: 'EU · 1\u00a0234 в сети', elements: 2 },
      { classes: ['selected', 'server-mini'], id: 'eu-2', dot: ['online', 'server-mini-dot'], name: 'Вельмор', stats: 'EU · 87 в сети', elements: 2 },
      { classes: ['maintenance', 'server-mini'], id: 'ru-1', dot: ['maintenance', 'server-mini-dot'], name: 'Северный предел', stats: 'RU · на профилактике', elements: 2 },
      { classes: ['offline', 'server-mini'], id: 'us-1', dot: ['offline', 'server-mini-dot'], name: 'Dawnreach', stats: 'US · недоступен', elements: 2 },
      { classes: ['server-mini'], id: 'x-1', dot: ['server-mini-dot', 'starting'], name: 'Тестовый', stats: 'EU · starting', elements: 2 },
    ]);

    await p.push(state({ locale: 'En', loggedIn: true, userName: 'hero', servers, selectedServer: 'us-1' }));
    const en = await rows(p.page);
    assert.deepEqual(en.map((r) => r.stats), [
      'EU · 1,234 online', 'EU · 87 online', 'RU · maintenance', 'US · unavailable', 'EU · starting',
    ]);
    assert.deepEqual(en.map((r) => r.classes.includes('selected')), [false, false, false, true, false]);
  } finally {
    await p.close();
  }
});

test('player counts are grouped by threes: commas in English, the Russian separator in Russian', async () => {
  const cases = [
    ['En', 0, '0'],
    ['En', 999, '999'],
    ['En', 1000, '1,000'],
    ['En', 1234567, '1,234,567'],
    ['Ru', 999, '999'],
    ['Ru', 12345, /^12[\u00a0\u202f ]345$/],
    ['Ru', 1234567, /^1[\u00a0\u202f ]234[\u00a0\u202f ]567$/],
    ['En', undefined, '0'],
    ['Ru', undefined, '0'],
  ];
  const p = await openPage(env);
  try {
    for (const [locale, playersOnline, want] of cases) {
      const server = { id: 's', name: 'S', region: 'EU', status: 'online' };
      if (playersOnline !== undefined) server.playersOnline = playersOnline;
      await p.push(state({ locale, loggedIn: true, servers: [server] }));
      const stats = (await rows(p.page))[0].stats;
      const suffix = locale === 'En' ? ' online' : ' в сети';
      assert.ok(stats.startsWith('EU · ') && stats.endsWith(suffix), stats);
      const count = stats.slice('EU · '.length, -suffix.length);
      if (want instanceof RegExp) assert.match(count, want, `${locale} ${playersOnline}`);
      else assert.equal(count, want, `${locale} ${playersOnline}`);
    }
  } finally {
    await p.close();
  }
});

test('a server without a region starts its stats with the separator', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({ loggedIn: true, servers: [{ id: 'a', name: 'A', playersOnline: 3, status: 'online' }] }));
    assert.equal((await rows(p.page))[0].stats, ' · 3 в сети');
  } finally {
    await p.close();
  }
});

test('online and unknown-status rows can be chosen; rows in maintenance or offline cannot', async () => {
  const p = await openPage(env);
  try {
    const servers = [...SERVERS, { id: 'x-1', name: 'X', region: 'EU', playersOnline: 1, status: 'starting' }];
    await p.push(state({ loggedIn: true, servers, selectedServer: 'eu-1' }));
    await p.clearCalls();
    for (const id of ['eu-1', 'eu-2', 'ru-1', 'us-1', 'x-1']) {
      await p.page.click(`.server-mini[data-id="${id}"]`);
    }
    assert.deepEqual((await p.calls()).map((c) => [c.name, c.args]), [
      ['goSelectServer', ['eu-1']],
      ['goSelectServer', ['eu-2']],
      ['goSelectServer', ['x-1']],
    ]);
    // choosing changes nothing by itself: the selection shows with the next push
    const selected = await p.page.$$eval('.server-mini.selected', (els) => els.map((e) => e.dataset.id));
    assert.deepEqual(selected, ['eu-1']);

    const looks = await p.page.$$eval('.server-mini', (els) => els.map((el) => {
      const s = getComputedStyle(el);
      return { id: el.dataset.id, cursor: s.cursor, opacity: s.opacity };
    }));
    assert.deepEqual(looks, [
      { id: 'eu-1', cursor: 'pointer', opacity: '1' },
      { id: 'eu-2', cursor: 'pointer', opacity: '1' },
      { id: 'ru-1', cursor: 'not-allowed', opacity: '0.55' },
      { id: 'us-1', cursor: 'not-allowed', opacity: '0.55' },
      { id: 'x-1', cursor: 'pointer', opacity: '1' },
    ]);
  } finally {
    await p.close();
  }
});

test('status dots are coloured by status, and an unknown status has no colour', async () => {
  const p = await openPage(env);
  try {
    const servers = [...SERVERS, { id: 'x-1', name: 'X', region: 'EU', playersOnline: 1, status: 'starting' }];
    await p.push(state({ loggedIn: true, servers, selectedServer: 'eu-1' }));
    const dots = await p.page.$$eval('.server-mini-dot', (els) => els.map((el) => getComputedStyle(el).backgroundColor));
    assert.deepEqual(dots, ['rgb(94, 230, 114)', 'rgb(94, 230, 114)', 'rgb(255, 200, 87)', 'rgb(122, 32, 48)', 'rgba(0, 0, 0, 0)']);
    const selectedBorder = await settledStyle(p.page, '.server-mini.selected', 'borderTopColor', 'rgb(255, 200, 87)');
    assert.equal(selectedBorder, 'rgb(255, 200, 87)');
  } finally {
    await p.close();
  }
});

test('each push with another list redraws it, the same list is left alone; signed out, no list is drawn', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({ loggedIn: true, servers: SERVERS }));
    assert.equal(await p.page.locator('.server-mini').count(), 4);
    // a download pushes the same list many times a second: its rows stay the same elements
    await p.page.$eval('#server-list > *', (el) => { el.dataset.mark = 'kept'; });
    await p.push(state({ loggedIn: true, servers: structuredClone(SERVERS), bytesDone: 5 }));
    assert.equal(await p.page.$eval('#server-list > *', (el) => el.dataset.mark), 'kept', 'an equal list is not rebuilt');
    const more = structuredClone(SERVERS);
    more[0].playersOnline += 1;
    await p.push(state({ loggedIn: true, servers: more }));
    assert.equal(await p.page.$eval('#server-list > *', (el) => el.dataset.mark || ''), '', 'a changed count is drawn');
    assert.match((await rows(p.page))[0].stats, /235/);
    await p.push(state({ loggedIn: true, servers: SERVERS.slice(0, 1) }));
    assert.equal(await p.page.locator('.server-mini').count(), 1, 'rows are replaced, not added');
    await p.push(state({ loggedIn: true }));
    assert.equal(await p.page.locator('.server-mini').count(), 0, 'no servers member: empty list');
    await p.push(state({ loggedIn: true, servers: SERVERS }));
    await p.push(state({ loggedIn: false, servers: SERVERS }));
    assert.equal(await p.page.locator('.server-mini').count(), 0, 'signed out: emptied and not drawn');
  } finally {
    await p.close();
  }
});

test('odd status words neither break the list nor leak classes onto the row', async () => {
  const p = await openPage(env);
  try {
    const servers = [
      { id: 'a', name: 'A', region: 'EU', playersOnline: 1, status: 'two words' },
      { id: 'b', name: 'B', region: 'EU', playersOnline: 1, status: '' },
      { id: 'c', name: 'C', region: 'EU', playersOnline: 1, status: 'selected' },
      { id: 'd', name: 'D', region: 'EU', playersOnline: 1 },
    ];
    await p.push(state({ loggedIn: true, servers }));
    const r = await rows(p.page);
    assert.deepEqual(r.map((x) => x.stats), ['EU · two words', 'EU · ', 'EU · selected', 'EU · ']);
    assert.deepEqual(r.map((x) => x.classes), [['server-mini'], ['server-mini'], ['server-mini'], ['server-mini']]);
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});
