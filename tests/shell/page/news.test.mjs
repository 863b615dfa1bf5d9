// News: the cards drawn from the launcher's news rows, their dates in local time, pictures, and what
// happens when there is no news.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage, sleep, until } from './harness.mjs';
import { state, NEWS, MONTHS_EN } from './fixtures.mjs';

const env = setup({ before, after });

async function cards(page) {
  return page.$$eval('#news-list > *', (els) => els.map((el) => ({
    classes: [...el.classList],
    stripe: [...el.querySelector('.stripe').classList].sort(),
    date: el.querySelector('.news-date').textContent,
    title: el.querySelector('.news-title').textContent,
    body: el.querySelector('.news-body').textContent,
    thumb: el.querySelector('.news-thumb').style.backgroundImage,
    order: [...el.querySelectorAll('.news-text > *')].map((c) => c.className),
  })));
}

test('news rows become cards with stripes in turn, local dates, titles and bodies', async () => {
  const rows = [...NEWS, { ...NEWS[0], id: 'n4', title: 'Четвёртая', published_at: '2024-01-01T00:00:00+09:00' }];
  const p = await openPage(env, { behaviour: { goFetchNews: { resolve: rows } }, timezoneId: 'Asia/Tokyo' });
  try {
    await p.page.waitForSelector('.news-card');
    const got = await cards(p.page);
    assert.deepEqual(got.map((c) => c.stripe), [
      ['red', 'stripe'], ['gold', 'stripe'], ['orange', 'stripe'], ['red', 'stripe'],
    ]);
    // Tokyo is UTC+9: 22:30Z on the 4th is the 5th there; 23:00-02:00 on 31 May is 1 June there
    assert.deepEqual(got.map((c) => c.date), ['05 МАР 2025', '01 ИЮН 2025', '09 ДЕК 2025', '01 ЯНВ 2024']);
    assert.deepEqual(got.map((c) => c.title), rows.map((r) => r.title));
    assert.deepEqual(got.map((c) => c.body), rows.map((r) => r.body));
    for (const c of got) {
      assert.deepEqual(c.classes, ['news-card']);
      assert.deepEqual(c.order, ['news-date', 'news-title', 'news-body']);
      assert.equal(c.thumb, '', 'no picture: empty thumbnail');
    }
    const box = await p.page.$eval('.news-thumb', (el) => { const r = el.getBoundingClientRect(); return [r.width, r.height]; });
    assert.deepEqual(box, [120, 80], 'an empty thumbnail keeps its box');
  } finally {
    await p.close();
  }
});

test('dates are read in the machine\'s time zone, with the current month names', async () => {
  // time zone, published_at -> date line (Russian months: nothing was pushed yet)
  const cases = [
    ['Asia/Tokyo', '2025-03-05T12:00:00+03:00', '05 МАР 2025'],
    ['America/Los_Angeles', '2025-03-05T02:00:00Z', '04 МАР 2025'],
    ['America/Los_Angeles', '2025-05-15T12:00:00Z', '15 МАЯ 2025'],
    ['UTC', '2025-12-31T23:59:59Z', '31 ДЕК 2025'],
    ['UTC', '2025-01-01T00:00:00.123456Z', '01 ЯНВ 2025'],
    ['UTC', '2025-07-04t10:00:00z', '04 ИЮЛ 2025'],
    ['UTC', '0001-01-01T00:00:00Z', '01 ЯНВ 1'],
    ['America/Los_Angeles', '0001-01-01T00:00:00Z', '31 ДЕК 0'],
    ['UTC', '', ''],
    ['UTC', 'yesterday', ''],
    ['UTC', '2025-13-01T00:00:00Z', ''],
    ['UTC', '2025-03-05', ''],
    ['UTC', 'March 5 2025', ''],
    ['UTC', null, ''],
  ];
  const byZone = new Map();
  for (const c of cases) byZone.set(c[0], [...(byZone.get(c[0]) || []), c]);
  for (const [timezoneId, zoneCases] of byZone) {
    const rows = zoneCases.map(([, published_at], i) => ({ ...NEWS[0], id: `n${i}`, published_at }));
    const p = await openPage(env, { behaviour: { goFetchNews: { resolve: rows } }, timezoneId });
    try {
      await p.page.waitForSelector('.news-card');
      const got = (await cards(p.page)).map((c) => c.date);
      assert.deepEqual(got, zoneCases.map((c) => c[2]), timezoneId);
    } finally {
      await p.close();
    }
  }
});

test('news drawn after an English push use the English months, and a later push does not redraw them', async () => {
  const p = await openPage(env, { behaviour: { goFetchNews: { defer: true } }, timezoneId: 'Asia/Tokyo' });
  try {
    const { page } = p;
    await p.push(state({ locale: 'En' }));
    await page.waitForFunction(() => (window.__pending.goFetchNews || []).length === 1);
    await page.evaluate((rows) => window.__settle('goFetchNews', { resolve: rows }), NEWS);
    await page.waitForSelector('.news-card');
    assert.deepEqual((await cards(page)).map((c) => c.date), ['05 MAR 2025', '01 JUN 2025', '09 DEC 2025']);
    await p.push(state({ locale: 'Ru' }));
    assert.deepEqual((await cards(page)).map((c) => c.date), ['05 MAR 2025', '01 JUN 2025', '09 DEC 2025']);
    assert.equal(await page.evaluate(() => formatPublishedAt('2025-05-15T12:00:00+09:00')), '15 МАЯ 2025');
  } finally {
    await p.close();
  }
});

test('a month list of any length but twelve is ignored', async () => {
  const p = await openPage(env, { timezoneId: 'UTC' });
  try {
    const fmt = () => p.page.evaluate(() => formatPublishedAt('2025-02-10T10:00:00Z'));
    await p.push(state({ locale: 'En', months: MONTHS_EN.slice(0, 11) }));
    assert.equal(await fmt(), '10 ФЕВ 2025');
    await p.push(state({ locale: 'En', months: [...MONTHS_EN, 'XIII'] }));
    assert.equal(await fmt(), '10 ФЕВ 2025');
    await p.push(state({ locale: 'En', months: 'JAN,FEB' }));
    assert.equal(await fmt(), '10 ФЕВ 2025');
    await p.push(state({ locale: 'En' }));
    assert.equal(await fmt(), '10 FEB 2025');
    await p.push(state({ locale: 'En', months: undefined }));
    assert.equal(await fmt(), '10 FEB 2025', 'a push without months keeps the last list');
  } finally {
    await p.close();
  }
});

test('no news, empty news or a failed fetch leave the list empty; a failure is logged', async () => {
  const cases = [
    [{ resolve: null }, false],
    [{ resolve: [] }, false],
    [{ resolve: { items: NEWS } }, false],
    [{ reject: 'timeout' }, true],
  ];
  for (const [outcome, logged] of cases) {
    const p = await openPage(env, { behaviour: { goFetchNews: outcome } });
    try {
      await p.page.waitForFunction(() => window.__calls.some((c) => c.name === 'goFetchNews'));
      await sleep(100);
      const name = JSON.stringify(outcome);
      assert.equal(await p.page.locator('#news-list > *').count(), 0, name);
      const lines = p.consoleLines.filter((l) => l.text.startsWith('news fetch failed:'));
      assert.equal(lines.length, logged ? 1 : 0, `${name}: console`);
      if (logged) assert.match(lines[0].text, /timeout/);
      assert.deepEqual(p.pageErrors, [], name);
      // no stand-in picture is fetched for missing news
      assert.ok(!p.requests.some((u) => /news\d\.png/.test(u)), `${name}: no news picture of the page's own`);
    } finally {
      await p.close();
    }
  }
});

test('a news picture becomes the thumbnail background and is fetched from its address', async () => {
  const rows = [
    { ...NEWS[0], image_url: 'https://img.test/launcher/images/siege.png' },
    { ...NEWS[1], image_url: '' },
    { ...NEWS[2], image_url: 'http://img.test/festival.jpg?w=240&h=160' },
  ];
  const p = await openPage(env, { behaviour: { goFetchNews: { resolve: rows } } });
  try {
    await p.page.waitForSelector('.news-card');
    assert.deepEqual((await cards(p.page)).map((c) => c.thumb), [
      'url("https://img.test/launcher/images/siege.png")',
      '',
      'url("http://img.test/festival.jpg?w=240&h=160")',
    ]);
    await until(() => p.outside.length >= 2, 'both pictures');
    assert.deepEqual([...p.outside].sort(), [
      'http://img.test/festival.jpg?w=240&h=160',
      'https://img.test/launcher/images/siege.png',
    ]);
  } finally {
    await p.close();
  }
});

test('the more-news link flashes gold for a moment and calls nothing', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({}));
    await p.clearCalls();
    // record every change of the link's own colour with its time, so a slow machine cannot blur the order
    await p.page.evaluate(() => {
      const link = document.querySelector('.more-link');
      window.__colours = [];
      new MutationObserver(() => window.__colours.push([link.style.color, performance.now()]))
        .observe(link, { attributes: true, attributeFilter: ['style'] });
    });
    await p.page.click('.more-link');
    await p.page.waitForFunction(() => window.__colours.length >= 2 && window.__colours.at(-1)[0] === '');
    const colours = await p.page.evaluate(() => window.__colours);
    assert.deepEqual(colours.map((c) => c[0]), ['var(--accent-gold)', '']);
    assert.ok(colours[1][1] - colours[0][1] >= 240, `gold for ${colours[1][1] - colours[0][1]} ms`);
    assert.deepEqual(await p.calls(), []);
    assert.equal(p.page.url(), env.url, 'no navigation');
  } finally {
    await p.close();
  }
});
