// The footer: buttons and labels by mode, the version row with its spinner, the progress bar, and the
// sub-title beside the brand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage, settledStyle } from './harness.mjs';
import { state, TABLES } from './fixtures.mjs';

const env = setup({ before, after });

async function footer(page) {
  return page.evaluate(() => ({
    updateDisabled: document.getElementById('btn-update').disabled,
    updateLabel: document.getElementById('btn-update-text').textContent,
    playDisabled: document.getElementById('btn-play').disabled,
    playLabel: document.getElementById('btn-play-text').textContent,
  }));
}

// mode, canPlay -> update enabled, update label key, play enabled
const MODES = [
  ['updateAvailable', false, true, 'button.update', false],
  ['updateAvailable', true, true, 'button.update', false],
  ['upToDate', false, true, 'button.check', false],
  ['upToDate', true, true, 'button.check', true],
  ['offline', false, true, 'button.check', false],
  ['offline', true, true, 'button.check', true],
  ['updating', true, false, 'button.downloading', false],
  ['checking', true, false, 'button.checking', false],
  ['error', true, true, 'button.retry', false],
];

test('buttons and labels follow the mode in both languages', async () => {
  const p = await openPage(env);
  try {
    for (const locale of ['Ru', 'En']) {
      for (const [mode, canPlay, updateOn, labelKey, playOn] of MODES) {
        await p.push(state({ locale, mode, canPlay }));
        const f = await footer(p.page);
        const name = `${locale} ${mode} canPlay=${canPlay}`;
        assert.equal(f.updateDisabled, !updateOn, `${name}: update enabled`);
        assert.equal(f.updateLabel, TABLES[locale][labelKey], `${name}: update label`);
        assert.equal(f.playDisabled, !playOn, `${name}: play enabled`);
        assert.equal(f.playLabel, TABLES[locale]['button.play'], `${name}: play label`);
      }
    }
  } finally {
    await p.close();
  }
});

test('an unknown mode disables both buttons and keeps the update label it had', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({ mode: 'error', canPlay: true }));
    for (const mode of ['paused', '', undefined]) {
      await p.push(state({ mode, canPlay: true }));
      assert.deepEqual(await footer(p.page), {
        updateDisabled: true, updateLabel: 'ПОВТОРИТЬ', playDisabled: true, playLabel: 'ИГРАТЬ',
      }, `mode ${JSON.stringify(mode)}`);
    }
  } finally {
    await p.close();
  }
});

test('the update button starts the update only in the update state and asks for a check otherwise', async () => {
  const cases = [
    ['Ru', 'updateAvailable', 'goStartUpdate'],
    ['En', 'updateAvailable', 'goStartUpdate'],
    ['Ru', 'upToDate', 'goRecheck'],
    ['En', 'upToDate', 'goRecheck'],
    ['Ru', 'offline', 'goRecheck'],
    ['En', 'error', 'goRecheck'],
  ];
  const p = await openPage(env);
  try {
    for (const [locale, mode, want] of cases) {
      await p.push(state({ locale, mode }));
      await p.clearCalls();
      await p.page.click('#btn-update');
      const calls = await p.calls();
      assert.deepEqual(calls.map((c) => [c.name, c.args]), [[want, []]], `${locale} ${mode}`);
    }
  } finally {
    await p.close();
  }
});

test('the play button calls goPlay when enabled and cannot be clicked when disabled', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({ mode: 'upToDate', canPlay: true }));
    await p.clearCalls();
    await p.page.click('#btn-play');
    assert.deepEqual((await p.calls()).map((c) => c.name), ['goPlay']);

    await p.push(state({ mode: 'upToDate', canPlay: false }));
    await p.clearCalls();
    await p.page.click('#btn-play', { force: true });
    await p.page.click('#btn-update', { force: true }); // enabled: asks for a check
    assert.deepEqual((await p.calls()).map((c) => c.name), ['goRecheck']);
  } finally {
    await p.close();
  }
});

test('the version row shows the status, a spinner while busy and the error colour on failure', async () => {
  // mode -> classes on the row, spinner shown, icon colour
  const GOLD = 'rgb(255, 200, 87)';
  const RED = 'rgb(230, 57, 70)';
  const GREEN = 'rgb(94, 230, 114)';
  const cases = [
    ['checking', 'Проверка обновлений...', ['busy'], true, GOLD],
    ['updating', 'Скачивание...', ['busy'], true, GOLD],
    ['upToDate', 'Клиент актуален · 1.4.2', [], false, GREEN],
    ['updateAvailable', 'Доступно обновление до 1.4.3 · 5 файл(ов), ~12.0 MiB', [], false, GREEN],
    ['offline', 'Не удалось установить соединение', ['error'], false, RED],
    ['error', 'Ошибка обновления: fetch manifest: 503', ['error'], false, RED],
  ];
  const p = await openPage(env);
  try {
    for (const [mode, status, classes, spinner, colour] of cases) {
      await p.push(state({ mode, status, busy: spinner }));
      const row = await p.page.evaluate(() => {
        const r = document.getElementById('version-row');
        const t = document.getElementById('version-text');
        return {
          classes: [...r.classList].filter((c) => c !== 'version-row').sort(),
          text: t.textContent,
          spinners: t.querySelectorAll('.spinner').length,
          firstIsSpinner: t.firstChild instanceof Element && t.firstChild.classList.contains('spinner'),
          elements: t.querySelectorAll('*').length,
        };
      });
      const iconColour = await settledStyle(p.page, '#version-icon', 'color', colour);
      assert.deepEqual(row.classes, classes, `${mode}: row classes`);
      assert.equal(row.text, spinner ? ' ' + status : status, `${mode}: text`);
      assert.equal(row.spinners, spinner ? 1 : 0, `${mode}: spinner`);
      assert.equal(row.firstIsSpinner, spinner, `${mode}: spinner stands first`);
      assert.equal(row.elements, spinner ? 1 : 0, `${mode}: nothing but the spinner is an element`);
      assert.equal(iconColour, colour, `${mode}: icon colour`);
    }
    // no status at all empties the line
    await p.push(state({ mode: 'upToDate', status: undefined }));
    assert.equal(await p.text('#version-text'), '');
  } finally {
    await p.close();
  }
});

test('the spinner turns endlessly', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({ mode: 'checking', status: 'x', busy: true }));
    const anim = await p.page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('#version-text .spinner'));
      return { name: s.animationName, duration: s.animationDuration, count: s.animationIterationCount, w: s.width, h: s.height };
    });
    assert.notEqual(anim.name, 'none');
    assert.equal(anim.duration, '0.7s');
    assert.equal(anim.count, 'infinite');
    assert.equal(anim.w, '12px');
    assert.equal(anim.h, '12px');
  } finally {
    await p.close();
  }
});

test('the progress bar shows only while downloading with a known total', async () => {
  // mode, bytesDone, bytesTotal -> active, fill width
  const cases = [
    ['updating', 250, 1000, true, '25%'],
    ['updating', 0, 1000, true, '0%'],
    ['updating', 1000, 1000, true, '100%'],
    ['updating', 5000, 1000, true, '100%'],
    ['updating', 1, 3, true, `${(1 / 3) * 100}%`],
    ['updating', undefined, undefined, false, '0%'],
    ['updating', 10, 0, false, '0%'],
    ['upToDate', 500, 1000, false, '0%'],
    ['checking', 500, 1000, false, '0%'],
  ];
  const p = await openPage(env);
  try {
    for (const [mode, bytesDone, bytesTotal, active, width] of cases) {
      // start from a half-full bar so a missing reset shows
      await p.push(state({ mode: 'updating', bytesDone: 1, bytesTotal: 2 }));
      await p.push(state({ mode, bytesDone, bytesTotal }));
      const bar = await p.page.evaluate(() => ({
        active: document.getElementById('progress').classList.contains('active'),
        width: document.getElementById('progress-fill').style.width,
      }));
      assert.equal(bar.active, active, `${mode} ${bytesDone}/${bytesTotal}: active`);
      assert.ok(Math.abs(parseFloat(bar.width) - parseFloat(width)) < 0.01 && bar.width.endsWith('%'),
        `${mode} ${bytesDone}/${bytesTotal}: width ${bar.width}, want ${width}`);
    }
    await p.push(state({ mode: 'updating', bytesDone: 1, bytesTotal: 2 }));
    assert.equal(await settledStyle(p.page, '#progress', 'opacity', '1'), '1');
    await p.push(state({ mode: 'upToDate' }));
    assert.equal(await settledStyle(p.page, '#progress', 'opacity', '0'), '0');
  } finally {
    await p.close();
  }
});

test('the sub-title carries the version when there is one', async () => {
  const cases = [
    [{ version: '1.4.2' }, 'LAUNCHER · v1.4.2'],
    [{ version: undefined }, 'LAUNCHER'],
    [{ version: '' }, 'LAUNCHER'],
    [{ locale: 'En', version: '2.0.0-beta' }, 'LAUNCHER · v2.0.0-beta'],
    [{ version: '<b>1</b>' }, 'LAUNCHER · v<b>1</b>'],
  ];
  const p = await openPage(env);
  try {
    for (const [over, want] of cases) {
      await p.push(state(over));
      assert.equal(await p.text('#brand-sub'), want, JSON.stringify(over));
      assert.equal(await p.page.locator('#brand-sub *').count(), 0);
    }
  } finally {
    await p.close();
  }
});
