// Hostile content from the feeds and the launcher: markup and scripts must show as plain text and run
// nothing, and a picture address must never break out of its CSS url() or use another scheme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage, sleep, until } from './harness.mjs';
import { state, NEWS } from './fixtures.mjs';

const env = setup({ before, after });

const PAYLOADS = [
  '<img src=x onerror="window.__pwned=1">',
  '<script>window.__pwned=2<\/script>',
  '<svg onload="window.__pwned=3"></svg>',
  '"><iframe src="javascript:parent.__pwned=4"></iframe>',
  '<a href="javascript:window.__pwned=5">click</a>',
  '</div><style>body{display:none}</style>',
];

async function assertNothingRan(p, label) {
  await sleep(200);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined, `${label}: canary untouched`);
  assert.deepEqual(p.dialogs, [], `${label}: no dialog`);
  assert.deepEqual(p.pageErrors, [], `${label}: no script error`);
  const base = new URL(env.url);
  for (const u of p.requests) {
    const url = new URL(u);
    if (url.origin !== base.origin) continue;
    assert.ok(url.pathname === '/' || url.pathname.startsWith('/assets/'), `${label}: unexpected request ${u}`);
  }
}

test('news titles and bodies with markup show as text and run nothing', async () => {
  const rows = PAYLOADS.map((x, i) => ({ ...NEWS[0], id: `h${i}`, title: x, body: `body ${x}` }));
  const p = await openPage(env, { behaviour: { goFetchNews: { resolve: rows } } });
  try {
    await p.page.waitForSelector('.news-card');
    const got = await p.page.$$eval('.news-card', (els) => els.map((el) => ({
      title: el.querySelector('.news-title').textContent,
      body: el.querySelector('.news-body').textContent,
      inner: el.querySelectorAll('.news-text *:not(.news-date):not(.news-title):not(.news-body)').length,
    })));
    assert.deepEqual(got, PAYLOADS.map((x) => ({ title: x, body: `body ${x}`, inner: 0 })));
    assert.equal(await p.page.locator('img:not(.logo-icon), script[src], iframe, svg[onload], style:not(head style)').count(), 0);
    assert.equal(await p.page.isVisible('.main'), true);
    await assertNothingRan(p, 'news');
    assert.deepEqual(p.outside, []);
  } finally {
    await p.close();
  }
});

test('server names, regions, status words, user names, status and error texts with markup show as text', async () => {
  const p = await openPage(env);
  try {
    const servers = PAYLOADS.map((x, i) => ({ id: `s${i}`, name: x, region: x, playersOnline: i, status: i % 2 ? x : 'online' }));
    await p.push(state({ loggedIn: true, userName: PAYLOADS[0], servers, status: PAYLOADS[1], mode: 'checking', version: PAYLOADS[2] }));
    const names = await p.page.$$eval('.server-mini-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, PAYLOADS);
    const stats = await p.page.$$eval('.server-mini-stats', (els) => els.map((e) => e.textContent));
    assert.deepEqual(stats, PAYLOADS.map((x, i) => `${x} · ${i % 2 ? x : `${i} в сети`}`));
    assert.equal(await p.page.locator('#server-list .server-mini-body *').count(), PAYLOADS.length * 2);
    assert.equal(await p.text('#profile-name'), PAYLOADS[0]);
    assert.equal(await p.text('#version-text'), ' ' + PAYLOADS[1]);
    assert.equal(await p.page.locator('#version-text *').count(), 1, 'only the spinner');
    assert.equal(await p.text('#brand-sub'), 'LAUNCHER · v' + PAYLOADS[2]);

    await p.push(state({ loggedIn: false, authError: PAYLOADS[3] }));
    assert.equal(await p.text('#auth-error'), PAYLOADS[3]);
    assert.equal(await p.page.locator('#auth-error > *').count(), 1, 'the message is one line element');
    assert.equal(await p.page.locator('#auth-error * *, #profile-name *, #brand-sub *').count(), 0);

    // strings from the launcher are text too
    const i18n = Object.fromEntries(Object.entries(state().i18n).map(([k]) => [k, PAYLOADS[0]]));
    await p.push(state({ i18n, mode: 'upToDate' }));
    assert.equal(await p.text('.panel-title'), PAYLOADS[0]);
    assert.equal(await p.text('#btn-update-text'), PAYLOADS[0]);
    assert.equal(await p.page.locator('.panel-title *, #btn-update-text *, #login-btn *').count(), 0);
    await assertNothingRan(p, 'servers and texts');
  } finally {
    await p.close();
  }
});

test('picture addresses: only http and https are used, and none can escape the CSS url()', async () => {
  // image_url -> what the page must ask for (null: nothing, the thumbnail stays empty)
  const cases = [
    ['http://img.test/plain.png', 'http://img.test/plain.png'],
    ['https://img.test/a%20b.png', 'https://img.test/a%20b.png'],
    ['http://img.test/q.png?a=");background-image:url(http://evil.test/1.png);x:("', 'http://img.test/q.png?a=%22);background-image:url(http://evil.test/1.png);x:(%22'],
    ["http://img.test/it's(1).png", "http://img.test/it's(1).png"],
    ['http://img.test/back\\slash.png', 'http://img.test/back/slash.png'],
    ['http://img.test/x.png#")}body{background:url(http://evil.test/2.png)}', 'http://img.test/x.png'],
    ['http://img.test/new\nline.png', 'http://img.test/newline.png'],
    ['javascript:window.__pwned=6', null],
    ['JaVaScRiPt:window.__pwned=7', null],
    ['data:image/svg+xml,<svg xmlns="http://www.w3.org/2000/svg" onload="parent.__pwned=8"/>', null],
    ['data:image/png;base64,iVBORw0KGgo=', null],
    ['ftp://img.test/x.png', null],
    ['file:///etc/passwd', null],
    ['//evil.test/3.png', null],
    ['/assets/bg.jpg', null],
    ['news1.png', null],
    ['") ; background: url(http://evil.test/4.png', null],
    ['', null],
  ];
  const rows = cases.map(([image_url], i) => ({ ...NEWS[0], id: `p${i}`, title: `p${i}`, image_url }));
  const p = await openPage(env, { behaviour: { goFetchNews: { resolve: rows } } });
  try {
    const { page } = p;
    await page.waitForSelector('.news-card');
    const expected = cases.map((c) => c[1]).filter(Boolean);
    // the picture URL the browser asks for is the one that was in the feed, after URL parsing; fragments
    // are never sent
    await until(() => new Set(p.outside).size >= expected.length, 'the accepted pictures');
    await sleep(300);
    const thumbs = await page.$$eval('.news-thumb', (els) => els.map((el) => ({
      style: el.getAttribute('style') || '',
      props: el.style.length,
      image: el.style.backgroundImage,
      computed: getComputedStyle(el).backgroundImage,
    })));
    const hrefs = await page.evaluate((raws) => raws.map((r) => { try { return new URL(r).href; } catch { return null; } }), cases.map((c) => c[0]));
    cases.forEach(([raw, want], i) => {
      const t = thumbs[i];
      const label = JSON.stringify(raw);
      if (want === null) {
        assert.equal(t.style, '', `${label}: no style at all`);
        assert.equal(t.computed, 'none', `${label}: no picture`);
        return;
      }
      assert.equal(t.props, 1, `${label}: background-image is the only property set`);
      assert.equal(t.computed, `url("${hrefs[i]}")`, `${label}: the picture is the whole address`);
    });
    const sent = [...new Set(p.outside)].sort();
    assert.deepEqual(sent, [...new Set(expected.map((u) => u.replace(/#.*/, '')))].sort());
    assert.ok(!p.outside.some((u) => new URL(u).hostname !== 'img.test'), 'nothing fetched from a smuggled address');
    await assertNothingRan(p, 'pictures');
  } finally {
    await p.close();
  }
});
