// Layout in the fixed 1200x700 window: the regions' sizes, what scrolls and what never moves. Also leaves
// screenshots of two representative screens in /tmp (page-shot.png, page-shot-en.png) for a look by eye.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage, sleep, until } from './harness.mjs';
import { state, SERVERS, NEWS } from './fixtures.mjs';

const env = setup({ before, after });

const box = (page, sel) => page.locator(sel).first().boundingBox();

async function fixedParts(page) {
  const out = {};
  for (const sel of ['.header', '.panel-title', '.right-header .title', '.footer', '#btn-play', '.news-panel', '.right-panel']) {
    out[sel] = await box(page, sel);
  }
  return out;
}

function newsRows(n, base) {
  return Array.from({ length: n }, (_, i) => ({
    ...NEWS[i % 3],
    id: `n${i}`,
    // the page server's own picture stands in for a feed's (requests elsewhere get a blank stand-in)
    image_url: base ? `${base}assets/bg.jpg` : '',
  }));
}

test('the regions have their sizes and the page itself never scrolls', async () => {
  const p = await openPage(env, { behaviour: { goFetchNews: { resolve: newsRows(3) } } });
  try {
    const { page } = p;
    await p.push(state({ mode: 'upToDate', canPlay: true, loggedIn: true, userName: 'hero', servers: SERVERS, selectedServer: 'eu-1' }));
    const right = await box(page, '.right-panel');
    const news = await box(page, '.news-panel');
    assert.equal(right.width, 420);
    assert.equal(news.width, 696);
    assert.equal(news.x, 32);
    assert.equal(right.x + right.width, 1200 - 32);
    assert.equal(news.x + news.width + 20, right.x, '20 px between the panels');
    const header = await box(page, '.header');
    const footer = await box(page, '.footer');
    assert.equal(header.y, 24);
    assert.equal(footer.y + footer.height, 700 - 24);
    assert.equal(right.y - (header.y + header.height), 20);
    assert.equal(footer.y - (right.y + right.height), 20);
    const scroll = await page.evaluate(() => ({
      w: document.scrollingElement.scrollWidth, h: document.scrollingElement.scrollHeight, overflow: getComputedStyle(document.body).overflow,
      // WebKitGTK knows only the prefixed property
      select: getComputedStyle(document.body).userSelect ?? getComputedStyle(document.body).webkitUserSelect, cursor: getComputedStyle(document.querySelector('.header')).cursor,
    }));
    assert.deepEqual(scroll, { w: 1200, h: 700, overflow: 'hidden', select: 'none', cursor: 'default' });
    assert.deepEqual([(await box(page, '.news-thumb')).width, (await box(page, '.news-thumb')).height], [120, 80]);
    assert.deepEqual([(await box(page, '.logo-icon')).width, (await box(page, '.logo-icon')).height], [36, 36]);
    for (const sel of ['#min-btn', '#close-btn']) {
      const b = await box(page, sel);
      assert.deepEqual([b.width, b.height], [32, 32], sel);
    }
    assert.equal((await box(page, '#locale-toggle')).height, 32);
    assert.equal((await box(page, '#progress')).width, 260);
    const play = await box(page, '#btn-play');
    const update = await box(page, '#btn-update');
    const fonts = await page.evaluate(() => ['#btn-play', '#btn-update'].map((s) => parseFloat(getComputedStyle(document.querySelector(s)).fontSize)));
    assert.ok(play.height > update.height && fonts[0] > fonts[1], 'the play button is the largest control');
  } finally {
    await p.close();
  }
});

test('long lists scroll inside their panels while the frame stays put', async () => {
  const p = await openPage(env, { behaviour: { goFetchNews: { resolve: newsRows(3) } } });
  try {
    const { page } = p;
    await page.waitForSelector('.news-card');
    await p.push(state({ loggedIn: true, servers: SERVERS.slice(0, 1), selectedServer: 'eu-1' }));
    const short = await fixedParts(page);

    const many = Array.from({ length: 30 }, (_, i) => ({ ...SERVERS[i % 4], id: `s${i}` }));
    await p.push(state({ loggedIn: true, servers: many, selectedServer: 's0' }));
    await page.evaluate((rows) => renderNews(fromServerNews(rows)), newsRows(12));
    const long = await fixedParts(page);
    assert.deepEqual(long, short, 'header, headings, footer and panels do not move');

    const scrollers = await page.evaluate(() => ['.news-list', '.right-content'].map((s) => {
      const el = document.querySelector(s);
      return { s, scrolls: el.scrollHeight > el.clientHeight, overflowY: getComputedStyle(el).overflowY };
    }));
    assert.deepEqual(scrollers, [
      { s: '.news-list', scrolls: true, overflowY: 'auto' },
      { s: '.right-content', scrolls: true, overflowY: 'auto' },
    ]);
    await page.evaluate(() => { document.querySelector('.news-list').scrollTop = 400; document.querySelector('.right-content').scrollTop = 400; });
    assert.deepEqual(await fixedParts(page), short, 'scrolled lists move nothing else');
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
  } finally {
    await p.close();
  }
});

test('representative screens render as designed (screenshots in /tmp)', async () => {
  const shots = [
    {
      file: '/tmp/page-shot.png',
      locale: 'Ru',
      s: {
        mode: 'updateAvailable', version: '1.4.3', status: 'Доступно обновление до 1.4.3 · 5 файл(ов), ~12.0 MiB',
        canPlay: false, loggedIn: true, userName: 'Ветрогон', servers: SERVERS, selectedServer: 'eu-1', rememberMe: true,
      },
    },
    {
      file: '/tmp/page-shot-en.png',
      locale: 'En',
      s: {
        mode: 'updating', version: '1.4.3', status: 'Downloading...', busy: true, bytesDone: 7340032, bytesTotal: 12582912,
        loggedIn: false, authError: 'Fill in both username and password', rememberMe: false,
      },
    },
  ];
  for (const shot of shots) {
    const p = await openPage(env, { behaviour: { goFetchNews: { defer: true } } });
    try {
      const { page } = p;
      await p.push(state({ locale: shot.locale, ...shot.s }));
      await page.waitForFunction(() => (window.__pending.goFetchNews || []).length === 1);
      await page.evaluate((rows) => window.__settle('goFetchNews', { resolve: rows }), newsRows(3, env.url));
      await page.waitForSelector('.news-card');
      await page.evaluate(() => document.fonts.ready);
      // the thumbnails (and the background) are served by the page server
      await until(() => p.finished.some((u) => /assets\/bg\.jpg$/.test(u)), 'the thumbnails');
      await sleep(400);
      assert.deepEqual(p.failedResponses, []);
      assert.deepEqual(p.pageErrors, []);
      await page.mouse.move(0, 699);
      await page.screenshot({ path: shot.file });
    } finally {
      await p.close();
    }
  }
});
