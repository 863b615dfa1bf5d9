'use strict';

// The launcher owns all state: this script only draws what window.uiUpdate hands it, in the strings
// window.uiStrings hands it, and forwards the player's clicks to the functions the launcher binds into
// the page. Everything that comes from outside (feed texts, server names, error texts) is written with
// textContent, never parsed as markup.

const $ = (id) => document.getElementById(id);

let I18N = {};
let MONTHS = ['ЯНВ', 'ФЕВ', 'МАР', 'АПР', 'МАЯ', 'ИЮН', 'ИЮЛ', 'АВГ', 'СЕН', 'ОКТ', 'НОЯ', 'ДЕК'];
const STRIPES = ['red', 'gold', 'orange'];

const auth = {
  loginCard: $('login-card'),
  profileCard: $('profile-card'),
  login: $('login-input'),
  password: $('password-input'),
  button: $('login-btn'),
  error: $('auth-error'),
  profileName: $('profile-name'),
  logout: $('logout-link'),
  servers: $('server-list'),
};

const ui = {
  header: $('header'),
  brandSub: $('brand-sub'),
  remember: $('remember-me'),
  versionRow: $('version-row'),
  versionText: $('version-text'),
  progress: $('progress'),
  progressFill: $('progress-fill'),
  update: $('btn-update'),
  updateText: $('btn-update-text'),
  play: $('btn-play'),
  playText: $('btn-play-text'),
  news: $('news-list'),
  more: $('more-link'),
};

// The launcher binds its functions before the page runs, but a plain browser (or a host that failed to
// bind) has none; the calls that happen on their own (start-up, drag) must not throw there.
function isBound(name) {
  return typeof window[name] === 'function';
}

function T(key) {
  const text = Object.prototype.hasOwnProperty.call(I18N, key) ? I18N[key] : undefined;
  return (typeof text === 'string' && text !== '') ? text : key;
}

// Writing a value an element already has still makes the engine restyle, lay out and paint it again,
// and a download draws up to sixty states a second: only what changed is written.
function setContent(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}
function setProp(el, name, value) {
  if (el[name] !== value) el[name] = value;
}

function applyI18n() {
  document.querySelectorAll('[data-i18n]').forEach((el) => { setContent(el, T(el.dataset.i18n)); });
  document.querySelectorAll('[data-i18n-title]').forEach((el) => { setProp(el, 'title', T(el.dataset.i18nTitle)); });
  document.querySelectorAll('[data-i18n-placeholder]').forEach((el) => { setProp(el, 'placeholder', T(el.dataset.i18nPlaceholder)); });
  // names for screen readers of the controls that show only an icon or a placeholder
  document.querySelectorAll('[data-i18n-label]').forEach((el) => { setAttr(el, 'aria-label', T(el.dataset.i18nLabel)); });
}

// WebKitGTK tells assistive technology about a live region's change only when an element is added to
// it: text rewritten in place reaches no screen reader. So every new message goes in as a new line.
function sayIn(region, text) {
  if (text === '') {
    region.textContent = '';
    return;
  }
  const line = document.createElement('div');
  line.textContent = text;
  region.replaceChildren(line);
}

// Writes a message only when it differs: a live region announces every rewrite, even of the same words.
function setText(region, text) {
  if (region.textContent !== text) sayIn(region, text);
}

// Enter and Space press a control that is not a real <button> (Space on release, as a button does, and
// without scrolling the page).
function pressWithKeys(el, action) {
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); action(ev); }
    else if (ev.key === ' ') ev.preventDefault();
  });
  el.addEventListener('keyup', (ev) => {
    if (ev.key === ' ') { ev.preventDefault(); action(ev); }
  });
}

function errorText(err) {
  if (err && typeof err === 'object' && typeof err.message === 'string') return err.message;
  return String(err);
}

// ---------------------------------------------------------------- state push

const UPDATE_BY_MODE = {
  updateAvailable: { enabled: true, label: 'button.update' },
  upToDate: { enabled: true, label: 'button.check', play: true },
  offline: { enabled: true, label: 'button.check', play: true },
  updating: { enabled: false, label: 'button.downloading' },
  checking: { enabled: false, label: 'button.checking' },
  error: { enabled: true, label: 'button.retry' },
};

// Every push carries the whole state, and a download pushes far more often than the screen refreshes:
// keep only the latest and draw it once, at the next animation frame.
let pendingState = null;
let drawScheduled = false;
let firstDrawn = false;

window.uiUpdate = function uiUpdate(state) {
  if (!state || typeof state !== 'object') return;
  // The saved credentials come in one push only, so they are taken at once: a later push in the
  // same frame would replace them.
  takeCredentials(state);
  if (!firstDrawn) {
    // The first state is drawn at once: until the page shows something the engine may hold back
    // both its first paint and the animation frames.
    firstDrawn = true;
    drawState(state);
    return;
  }
  scheduleDraw(state);
};

function scheduleDraw(state) {
  pendingState = state;
  if (drawScheduled) return;
  drawScheduled = true;
  requestAnimationFrame(() => {
    drawScheduled = false;
    const latest = pendingState;
    pendingState = null;
    drawState(latest);
  });
}

// The saved credentials; the remember box always mirrors the launcher's value.
function takeCredentials(state) {
  if (state.savedLogin) auth.login.value = state.savedLogin;
  if (state.savedPassword) auth.password.value = state.savedPassword;
  if (typeof state.rememberMe === 'boolean') ui.remember.checked = state.rememberMe;
  if (state.autoLoginPending === true && state.loggedIn !== true && auth.login.value !== '' && auth.password.value !== '') {
    setTimeout(doLogin, 50);
  }
}

// The state is drawn section by section; each section writes only what differs from the screen.
// The mode last drawn decides what the update button does.
let drawnMode = null;

function drawState(state) {
  lastState = state;
  drawHeader(state);
  drawSignIn(state);
  drawStatus(state);
  drawProgress(state);
  drawButtons(state);
}

// The interface strings come apart from the state, once per language (window.uiStrings), and are kept
// until the next such call. i18nGeneration counts the tables taken, for what is drawn with them.
let i18nGeneration = 0;
let lastState = null;

window.uiStrings = function uiStrings(strings) {
  if (!strings || typeof strings !== 'object') return;
  const table = strings.i18n && typeof strings.i18n === 'object' ? strings.i18n : null;
  const months = Array.isArray(strings.months) && strings.months.length === 12 ? strings.months : null;
  const locale = strings.locale ? String(strings.locale) : null;
  // what a call leaves out keeps what the page has
  if (table) {
    I18N = Object.assign({}, table);
    I18N.__locale = locale || 'Ru';
    ++i18nGeneration;
  }
  if (months) MONTHS = months.slice();
  if (locale) {
    document.documentElement.lang = locale.toLowerCase();
    document.querySelectorAll('.locale-btn').forEach((btn) => {
      btn.classList.toggle('active', btn.dataset.locale === locale);
      setAttr(btn, 'aria-pressed', String(btn.dataset.locale === locale));
    });
  }
  applyI18n();
  // what the state drew with the old strings is drawn again with the new ones
  if (lastState) scheduleDraw(pendingState || lastState);
};

function drawHeader(state) {
  setContent(ui.brandSub, state.version ? T('brand.launcher') + ' · v' + state.version : T('brand.launcher'));
}

function drawSignIn(state) {
  const signedIn = state.loggedIn === true;
  auth.loginCard.classList.toggle('hidden', signedIn);
  auth.profileCard.classList.toggle('hidden', !signedIn);
  if (signedIn) {
    setContent(auth.profileName, state.userName ? state.userName : '—');
    setText(auth.error, '');
    renderServers(Array.isArray(state.servers) ? state.servers : [], state.selectedServer);
  } else {
    if (auth.servers.firstChild) auth.servers.textContent = '';
    if (state.authError) setText(auth.error, String(state.authError));
  }
}

function isBusy(mode) {
  return mode === 'updating' || mode === 'checking';
}

function drawStatus(state) {
  const busy = isBusy(state.mode);
  ui.versionRow.classList.toggle('busy', busy);
  ui.versionRow.classList.toggle('error', state.mode === 'error' || state.mode === 'offline');
  const statusText = state.status == null ? '' : String(state.status);
  const hasSpinner = ui.versionText.firstChild instanceof Element;
  // the row is a live region: an unchanged line is left alone so it is not announced on every push
  if (hasSpinner === busy && ui.versionText.textContent === (busy ? ' ' : '') + statusText) return;
  // a new line element, not a rewrite, so that WebKitGTK announces it (see sayIn)
  const line = document.createElement('div');
  line.className = 'version-text';
  line.id = 'version-text';
  if (busy) {
    const spinner = document.createElement('span');
    spinner.className = 'spinner';
    spinner.setAttribute('aria-hidden', 'true');
    line.append(spinner, ' ');
  }
  line.append(statusText);
  ui.versionText.replaceWith(line);
  ui.versionText = line;
}

function drawProgress(state) {
  const total = Number(state.bytesTotal) || 0;
  const shown = state.mode === 'updating' && total > 0;
  const pct = shown ? Math.max(0, Math.min(100, ((Number(state.bytesDone) || 0) / total) * 100)) : 0;
  ui.progress.classList.toggle('active', shown);
  setProp(ui.progressFill.style, 'width', pct + '%');
  setAttr(ui.progress, 'aria-valuenow', String(Math.round(pct)));
  if (shown) {
    if (ui.progress.hasAttribute('aria-hidden')) ui.progress.removeAttribute('aria-hidden');
  } else {
    setAttr(ui.progress, 'aria-hidden', 'true');
  }
}

function drawButtons(state) {
  drawnMode = state.mode;
  setContent(ui.playText, T('button.play'));
  const row = Object.prototype.hasOwnProperty.call(UPDATE_BY_MODE, state.mode) ? UPDATE_BY_MODE[state.mode] : null;
  setProp(ui.update, 'disabled', !(row && row.enabled));
  if (row) setContent(ui.updateText, T(row.label));
  setProp(ui.play, 'disabled', !(row && row.play && state.canPlay === true));
}

// ---------------------------------------------------------------- servers

// The rows drawn last, as the text of what they were drawn from: a download pushes the same list
// sixty times a second, and rows built anew each time are laid out and announced anew.
let drawnServers = null;

function renderServers(servers, selectedId) {
  const key = JSON.stringify([servers, selectedId === undefined ? null : selectedId, i18nGeneration]);
  if (key === drawnServers && auth.servers.firstChild) return;
  drawnServers = key;
  // a changed list redraws the rows; a keyboard user on a row stays on that server's new row
  const active = document.activeElement;
  const focusedId = active && active.classList.contains('server-mini-body') && auth.servers.contains(active)
    ? active.parentElement.dataset.id : null;
  auth.servers.textContent = '';
  const format = new Intl.NumberFormat(I18N.__locale === 'En' ? 'en-US' : 'ru-RU');
  for (const server of servers) {
    if (!server || typeof server !== 'object') continue;
    const status = server.status == null ? '' : String(server.status);
    const id = server.id == null ? '' : String(server.id);
    const locked = status === 'maintenance' || status === 'offline';

    const row = document.createElement('div');
    row.className = 'server-mini';
    row.setAttribute('role', 'listitem');
    if (id === selectedId) row.classList.add('selected');
    if (locked) row.classList.add(status);
    row.dataset.id = id;

    const players = format.format(Number(server.playersOnline) || 0);
    let label;
    if (status === 'online') label = players + ' ' + T('server.online_suffix');
    else if (status === 'maintenance') label = T('server.maintenance');
    else if (status === 'offline') label = T('server.offline');
    else label = status;

    const dot = document.createElement('span');
    dot.className = 'server-mini-dot';
    dot.setAttribute('aria-hidden', 'true');
    // the status word doubles as the dot's colour class; anything that is not a plain word stays colourless
    if (/^[A-Za-z0-9_-]+$/.test(status)) dot.classList.add(status);

    // the row's text is its button: name and stats become the button's name
    const body = document.createElement('div');
    body.className = 'server-mini-body';
    body.setAttribute('role', 'button');
    if (id === selectedId) body.setAttribute('aria-current', 'true');
    if (locked) body.setAttribute('aria-disabled', 'true');
    else body.tabIndex = 0;
    const name = document.createElement('div');
    name.className = 'server-mini-name';
    name.textContent = server.name == null ? '' : String(server.name);
    const stats = document.createElement('div');
    stats.className = 'server-mini-stats';
    stats.textContent = (server.region == null ? '' : String(server.region)) + ' · ' + label;
    body.append(name, stats);
    row.append(dot, body);

    if (!locked) {
      row.addEventListener('click', () => { goSelectServer(id); });
      pressWithKeys(body, () => { goSelectServer(id); });
    }
    auth.servers.append(row);
    if (!locked && id === focusedId) body.focus();
  }
}

// ---------------------------------------------------------------- sign-in

// True while a goLogin call is unanswered: the disabled button stops clicks but not the Enter key
// or the automatic sign-in, and a second call would sign in twice.
let loginPending = false;

async function doLogin() {
  if (loginPending) return;
  const login = auth.login.value.trim();
  const password = auth.password.value;
  if (login === '' || password === '') {
    sayIn(auth.error, T('login.fill_both'));
    return;
  }
  setText(auth.error, '');
  auth.button.disabled = true;
  loginPending = true;
  const remember = ui.remember.checked;
  try {
    const result = await goLogin(login, password, remember);
    if (!result || result.ok !== true) {
      const message = result && result.error ? String(result.error) : '';
      sayIn(auth.error, message !== '' ? message : T('login.generic_error'));
    }
  } catch (err) {
    sayIn(auth.error, errorText(err));
  } finally {
    loginPending = false;
    auth.button.disabled = false;
  }
}

auth.button.addEventListener('click', () => { doLogin(); });
for (const field of [auth.login, auth.password]) {
  field.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); doLogin(); }
  });
}
auth.logout.addEventListener('click', (ev) => { ev.preventDefault(); goLogout(); });
pressWithKeys(auth.logout, () => { goLogout(); });

// ---------------------------------------------------------------- news

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

function formatPublishedAt(value) {
  if (typeof value !== 'string' || !RFC3339.test(value)) return '';
  // Date reads the ISO form; normalise the separators RFC 3339 also allows
  const when = new Date(value.replace(/^(.{10})[t ]/, '$1T').replace(/z$/, 'Z'));
  if (Number.isNaN(when.getTime())) return '';
  const day = String(when.getDate()).padStart(2, '0');
  return day + ' ' + MONTHS[when.getMonth()] + ' ' + when.getFullYear();
}

function fromServerNews(rows) {
  return rows.map((row, n) => ({
    stripe: STRIPES[n % 3],
    date: formatPublishedAt(row && row.published_at),
    title: row ? row.title : '',
    body: row ? row.body : '',
    thumb: (row && row.image_url) || '',
  }));
}

// A feed picture may only become a CSS url() when it is a real http(s) address; it is then escaped so no
// quote, backslash, bracket or line break can end the string early and smuggle in more style.
function safeImageUrl(raw) {
  if (typeof raw !== 'string' || raw === '') return '';
  let url;
  try { url = new URL(raw); } catch (e) { return ''; }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return '';
  return url.href.replace(/[\\"'()\r\n\f]/g, (c) => {
    switch (c) {
      case '\n': return '\\a ';
      case '\r': return '\\d ';
      case '\f': return '\\c ';
      default: return '\\' + c;
    }
  });
}

function renderNews(items) {
  ui.news.textContent = '';
  for (const item of items) {
    const card = document.createElement('div');
    card.className = 'news-card';
    card.setAttribute('role', 'listitem');

    const stripe = document.createElement('div');
    stripe.className = 'stripe';
    stripe.setAttribute('aria-hidden', 'true');
    if (STRIPES.includes(item.stripe)) stripe.classList.add(item.stripe);

    const content = document.createElement('div');
    content.className = 'content';
    const thumb = document.createElement('div');
    thumb.className = 'news-thumb';
    thumb.setAttribute('aria-hidden', 'true');
    const picture = safeImageUrl(item.thumb);
    if (picture) thumb.style.backgroundImage = 'url("' + picture + '")';

    const text = document.createElement('div');
    text.className = 'news-text';
    const date = document.createElement('div');
    date.className = 'news-date';
    date.textContent = item.date == null ? '' : String(item.date);
    const title = document.createElement('div');
    title.className = 'news-title';
    title.setAttribute('role', 'heading');
    title.setAttribute('aria-level', '3');
    title.textContent = item.title == null ? '' : String(item.title);
    const body = document.createElement('div');
    body.className = 'news-body';
    body.textContent = item.body == null ? '' : String(item.body);

    text.append(date, title, body);
    content.append(thumb, text);
    card.append(stripe, content);
    ui.news.append(card);
  }
}

async function loadNewsFromServer() {
  if (!isBound('goFetchNews')) return;
  try {
    const rows = await goFetchNews(3);
    renderNews(Array.isArray(rows) && rows.length > 0 ? fromServerNews(rows) : []);
  } catch (err) {
    console.error('news fetch failed:', err);
    renderNews([]);
  }
}

// The launcher has no page of all news yet: the link only acknowledges the click with a flash of gold.
function goOpenNews(ev) {
  const link = (ev && ev.currentTarget) || ui.more;
  link.style.color = 'var(--accent-gold)';
  setTimeout(() => { link.style.color = ''; }, 250);
}
ui.more.addEventListener('click', goOpenNews);
pressWithKeys(ui.more, goOpenNews);

// ---------------------------------------------------------------- footer buttons

// What the button does follows the mode it was drawn for, not the words on it.
ui.update.addEventListener('click', () => {
  if (drawnMode === 'updateAvailable') {
    goStartUpdate();
  } else if (isBound('goRecheck')) {
    goRecheck();
  }
});
ui.play.addEventListener('click', () => { goPlay(); });

// ---------------------------------------------------------------- window chrome

document.querySelectorAll('.locale-btn').forEach((btn) => {
  btn.addEventListener('click', () => {
    if (isBound('goSetLocale')) goSetLocale(btn.dataset.locale);
  });
});

$('close-btn').addEventListener('click', (ev) => { ev.stopPropagation(); goQuit(); });
$('min-btn').addEventListener('click', (ev) => { ev.stopPropagation(); goMinimize(); });

// A press anywhere on the header moves the frameless window, except on its own controls.
ui.header.addEventListener('mousedown', (ev) => {
  if (ev.button !== 0) return;
  if (ev.target instanceof Element && ev.target.closest('.win-btn, .locale-toggle')) return;
  if (isBound('goDragWindow')) goDragWindow();
});

// ---------------------------------------------------------------- start-up

function start() {
  if (isBound('goRecheck')) goRecheck();
  loadNewsFromServer();
}
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
