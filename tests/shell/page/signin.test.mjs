// Sign-in: the login and profile cards, the sign-in call and its errors, the remember box and the one-shot
// automatic sign-in with saved credentials.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage, sleep } from './harness.mjs';
import { state } from './fixtures.mjs';

const env = setup({ before, after });

const loginCalls = async (p) => (await p.calls('goLogin')).map((c) => c.args);

test('signed in, the profile card replaces the login card and shows the user name', async () => {
  const p = await openPage(env);
  try {
    const { page } = p;
    await p.push(state({ authError: 'старая ошибка' }));
    assert.equal(await p.text('#auth-error'), 'старая ошибка');

    for (const [userName, shown] of [['Алиса', 'Алиса'], [undefined, '—'], ['', '—']]) {
      await p.push(state({ loggedIn: true, userName }));
      assert.equal(await page.isVisible('#login-card'), false);
      assert.equal(await page.isVisible('#profile-card'), true);
      assert.equal(await p.text('#profile-name'), shown);
      assert.equal(await p.text('#auth-error'), '', 'the error line is emptied once signed in');
    }

    await p.push(state({ loggedIn: false }));
    assert.equal(await page.isVisible('#login-card'), true);
    assert.equal(await page.isVisible('#profile-card'), false);

    await p.push(state({ loggedIn: true, userName: 'Алиса' }));
    await p.clearCalls();
    await page.click('#logout-link');
    assert.deepEqual((await p.calls()).map((c) => [c.name, c.args]), [['goLogout', []]]);
  } finally {
    await p.close();
  }
});

test('an error pushed while signed out is shown, and an empty one leaves the line as it was', async () => {
  const p = await openPage(env);
  try {
    await p.push(state({ authError: 'сервер отклонил вход' }));
    assert.equal(await p.text('#auth-error'), 'сервер отклонил вход');
    await p.push(state({ authError: '' }));
    assert.equal(await p.text('#auth-error'), 'сервер отклонил вход');
    await p.push(state({}));
    assert.equal(await p.text('#auth-error'), 'сервер отклонил вход');
    await p.push(state({ authError: 'неверный логин или пароль' }));
    assert.equal(await p.text('#auth-error'), 'неверный логин или пароль');
  } finally {
    await p.close();
  }
});

test('the sign-in button, Enter in either field, send the trimmed login, the password as typed and the box', async () => {
  const p = await openPage(env);
  try {
    const { page } = p;
    await p.push(state({ rememberMe: true }));
    await page.fill('#login-input', '  hero  ');
    await page.fill('#password-input', ' pa ss ');
    await page.click('#login-btn');
    await page.press('#login-input', 'Enter');
    await page.uncheck('#remember-me');
    await page.press('#password-input', 'Enter');
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'goLogin').length === 3);
    assert.deepEqual(await loginCalls(p), [
      ['hero', ' pa ss ', true],
      ['hero', ' pa ss ', true],
      ['hero', ' pa ss ', false],
    ]);
    assert.equal(await p.text('#auth-error'), '');
    // other keys do nothing
    await page.press('#password-input', 'a');
    await page.press('#login-input', 'Tab');
    await sleep(50);
    assert.equal((await loginCalls(p)).length, 3);
  } finally {
    await p.close();
  }
});

test('an empty field stops the sign-in with the fill-in message of the current language', async () => {
  const cases = [
    ['Ru', '', 'secret', 'Заполните логин и пароль'],
    ['Ru', '   ', 'secret', 'Заполните логин и пароль'],
    ['En', 'hero', '', 'Fill in both username and password'],
    ['En', '', '', 'Fill in both username and password'],
  ];
  const p = await openPage(env);
  try {
    for (const [locale, login, password, want] of cases) {
      await p.push(state({ locale }));
      await p.page.fill('#login-input', login);
      await p.page.fill('#password-input', password);
      await p.page.click('#login-btn');
      assert.equal(await p.text('#auth-error'), want, `${locale} ${JSON.stringify([login, password])}`);
      assert.equal(await p.page.isEnabled('#login-btn'), true);
    }
    assert.deepEqual(await loginCalls(p), []);
  } finally {
    await p.close();
  }
});

test('a failed sign-in shows the launcher error, the generic error, or the text of the failed call', async () => {
  // goLogin outcome, locale -> error line
  const cases = [
    [{ resolve: { ok: false, error: 'неверный логин или пароль' } }, 'Ru', 'неверный логин или пароль'],
    [{ resolve: { ok: false, error: '' } }, 'Ru', 'Ошибка входа'],
    [{ resolve: { ok: false } }, 'En', 'Sign-in error'],
    [{ resolve: null }, 'En', 'Sign-in error'],
    [{ resolve: { ok: 'yes' } }, 'Ru', 'Ошибка входа'],
    [{ reject: 'send login: connection reset' }, 'Ru', 'send login: connection reset'],
    [{ rejectValue: 'plain text failure' }, 'En', 'plain text failure'],
    [{ resolve: { ok: false, error: '<img src=x onerror="window.__pwned=1">' } }, 'Ru', '<img src=x onerror="window.__pwned=1">'],
    [{ resolve: { ok: true } }, 'Ru', ''],
  ];
  const p = await openPage(env);
  try {
    for (const [outcome, locale, want] of cases) {
      await p.page.evaluate((o) => { window.__behaviour.goLogin = o; }, outcome);
      await p.push(state({ locale }));
      await p.page.fill('#login-input', 'hero');
      await p.page.fill('#password-input', 'secret');
      await p.page.evaluate(() => { document.getElementById('auth-error').textContent = 'stale'; });
      const before = (await loginCalls(p)).length;
      await p.page.click('#login-btn');
      await p.page.waitForFunction((n) => window.__calls.filter((c) => c.name === 'goLogin').length === n + 1
        && !document.getElementById('login-btn').disabled, before);
      const name = JSON.stringify(outcome);
      assert.equal(await p.text('#auth-error'), want, name);
      // one line element (a new one per message, for live-region events) holding plain text
      assert.equal(await p.page.locator('#auth-error > *').count(), want === '' ? 0 : 1, `${name}: one line`);
      assert.equal(await p.page.locator('#auth-error * *').count(), 0, `${name}: plain text`);
    }
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

test('the sign-in button is disabled while the call runs and enabled again whatever the outcome', async () => {
  const p = await openPage(env, { behaviour: { goLogin: { defer: true } } });
  try {
    const { page } = p;
    await page.fill('#login-input', 'hero');
    await page.fill('#password-input', 'secret');
    for (const outcome of [{ resolve: { ok: true } }, { resolve: { ok: false, error: 'nope' } }, { reject: 'boom' }]) {
      await page.click('#login-btn');
      await page.waitForFunction(() => (window.__pending.goLogin || []).length === 1);
      assert.equal(await page.isDisabled('#login-btn'), true, 'disabled while waiting');
      const cursor = await page.evaluate(() => getComputedStyle(document.getElementById('login-btn')).cursor);
      assert.equal(cursor, 'wait');
      await page.evaluate((o) => window.__settle('goLogin', o), outcome);
      await page.waitForFunction(() => !document.getElementById('login-btn').disabled);
    }
    assert.equal(await p.text('#auth-error'), 'boom');
  } finally {
    await p.close();
  }
});

test('while a sign-in is unanswered, Enter and the automatic sign-in send no second one', async () => {
  const p = await openPage(env, { behaviour: { goLogin: { defer: true } } });
  try {
    const { page } = p;
    await page.fill('#login-input', 'hero');
    await page.fill('#password-input', 'secret');
    await page.press('#password-input', 'Enter');
    await page.waitForFunction(() => (window.__pending.goLogin || []).length === 1);
    await page.press('#password-input', 'Enter');
    await page.press('#login-input', 'Enter');
    await p.push(state({ savedLogin: 'hero', savedPassword: 'secret', rememberMe: true, autoLoginPending: true }));
    await sleep(150);
    assert.equal((await loginCalls(p)).length, 1);
    assert.equal(await page.isDisabled('#login-btn'), true);

    // once the answer is in, Enter signs in again
    await page.evaluate(() => window.__settle('goLogin', { resolve: { ok: false, error: 'nope' } }));
    await page.waitForFunction(() => !document.getElementById('login-btn').disabled);
    assert.equal(await p.text('#auth-error'), 'nope');
    await page.press('#password-input', 'Enter');
    await page.waitForFunction(() => (window.__pending.goLogin || []).length === 1);
    assert.equal((await loginCalls(p)).length, 2);
  } finally {
    await p.close();
  }
});

test('a push with saved credentials signs in once, 50 ms later, with them', async () => {
  const p = await openPage(env);
  try {
    const pushed = await p.page.evaluate((s) => {
      window.uiUpdate(s);
      return { at: performance.now(), calls: window.__calls.filter((c) => c.name === 'goLogin').length };
    }, state({ savedLogin: 'hero', savedPassword: 'secret', rememberMe: true, autoLoginPending: true }));
    assert.equal(pushed.calls, 0, 'not at once');
    assert.equal(await p.page.inputValue('#login-input'), 'hero');
    assert.equal(await p.page.inputValue('#password-input'), 'secret');
    assert.equal(await p.page.isChecked('#remember-me'), true);
    await p.page.waitForFunction(() => window.__calls.some((c) => c.name === 'goLogin'));
    const [call] = await p.calls('goLogin');
    assert.ok(call.at - pushed.at >= 45, `signed in ${call.at - pushed.at} ms after the push`);
    // the launcher sends the credentials only once; later pushes must not sign in again
    await p.push(state({ rememberMe: true }));
    await p.push(state({ rememberMe: true, loggedIn: true, userName: 'hero' }));
    await sleep(150);
    assert.deepEqual(await loginCalls(p), [['hero', 'secret', true]]);
  } finally {
    await p.close();
  }
});

test('pushes within one frame: the latest is drawn, and the one-time credentials still sign in', async () => {
  const p = await openPage(env);
  try {
    await p.page.evaluate(([a, b, c]) => new Promise((resolve) => {
      window.uiUpdate(a);
      window.uiUpdate(b);
      window.uiUpdate(c);
      requestAnimationFrame(() => resolve());
    }), [
      state({ savedLogin: 'hero', savedPassword: 'secret', rememberMe: true, autoLoginPending: true, status: 'first' }),
      state({ rememberMe: true, status: 'second' }),
      state({ rememberMe: true, status: 'third' }),
    ]);
    assert.equal(await p.text('#version-text'), 'third');
    await p.page.waitForFunction(() => window.__calls.some((c) => c.name === 'goLogin'));
    assert.deepEqual((await p.calls('goLogin')).map((c) => c.args), [['hero', 'secret', true]]);
  } finally {
    await p.close();
  }
});

test('no automatic sign-in without both saved fields or when already signed in', async () => {
  const cases = [
    { savedLogin: 'hero', savedPassword: '', rememberMe: true, autoLoginPending: true },
    { savedLogin: 'hero', rememberMe: true, autoLoginPending: true },
    { savedLogin: '', savedPassword: 'secret', rememberMe: true, autoLoginPending: true },
    { savedLogin: 'hero', savedPassword: 'secret', rememberMe: true, autoLoginPending: true, loggedIn: true },
    { savedLogin: 'hero', savedPassword: 'secret', rememberMe: true },
  ];
  const p = await openPage(env);
  try {
    for (const c of cases) {
      await p.page.evaluate(() => { for (const id of ['login-input', 'password-input']) document.getElementById(id).value = ''; });
      await p.push(state(c));
      await sleep(150);
      assert.deepEqual(await loginCalls(p), [], JSON.stringify(c));
      assert.equal(await p.text('#auth-error'), '', `${JSON.stringify(c)}: no fill-in message either`);
    }
  } finally {
    await p.close();
  }
});

test('what the player typed counts for the automatic sign-in when only the login was saved', async () => {
  const p = await openPage(env);
  try {
    await p.page.fill('#password-input', 'typed');
    await p.push(state({ savedLogin: 'hero', rememberMe: true, autoLoginPending: true }));
    await p.page.waitForFunction(() => window.__calls.some((c) => c.name === 'goLogin'));
    assert.deepEqual(await loginCalls(p), [['hero', 'typed', true]]);
  } finally {
    await p.close();
  }
});

test('the remember box always shows the launcher value', async () => {
  const p = await openPage(env);
  try {
    const { page } = p;
    assert.equal(await page.isChecked('#remember-me'), true, 'checked in the markup');
    await p.push(state({ rememberMe: false }));
    assert.equal(await page.isChecked('#remember-me'), false, 'the first push clears it');
    await page.check('#remember-me');
    assert.equal(await page.isChecked('#remember-me'), true);
    await p.push(state({ rememberMe: false }));
    assert.equal(await page.isChecked('#remember-me'), false, 'a later push clears the player\'s tick');
    await p.push(state({ rememberMe: true }));
    assert.equal(await page.isChecked('#remember-me'), true);
    await p.push(state({ rememberMe: undefined }));
    assert.equal(await page.isChecked('#remember-me'), true, 'a push without the member leaves the box');
    await p.push(state({ rememberMe: 'false' }));
    assert.equal(await page.isChecked('#remember-me'), true, 'only a boolean counts');
    // clicking the caption toggles the box, it is part of the label
    await page.click('.remember-row span');
    assert.equal(await page.isChecked('#remember-me'), false);
  } finally {
    await p.close();
  }
});

test('saved credentials fill the fields only when not empty', async () => {
  const p = await openPage(env);
  try {
    await p.page.fill('#login-input', 'typed-login');
    await p.page.fill('#password-input', 'typed-pass');
    await p.push(state({ savedLogin: '', savedPassword: '' }));
    assert.equal(await p.page.inputValue('#login-input'), 'typed-login');
    assert.equal(await p.page.inputValue('#password-input'), 'typed-pass');
    await p.push(state({ savedLogin: 'saved' }));
    assert.equal(await p.page.inputValue('#login-input'), 'saved');
    assert.equal(await p.page.inputValue('#password-input'), 'typed-pass');
  } finally {
    await p.close();
  }
});
