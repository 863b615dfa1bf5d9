// The launcher's two string tables and month lists, as it pushes them with every state, and a builder for
// whole state documents in the shape the launcher sends.

export const RU = {
  'window.minimize': 'Свернуть',
  'window.close': 'Закрыть',
  'brand.launcher': 'LAUNCHER',
  'locale.toggle.title': 'Язык интерфейса и игры',
  'news.title': 'НОВОСТИ',
  'news.more': 'Показать все новости →',
  'panel.gamepanel': 'ИГРОВАЯ ПАНЕЛЬ',
  'login.username': 'Логин',
  'login.password': 'Пароль',
  'login.signin': 'ВОЙТИ',
  'login.remember': 'Запомнить меня',
  'login.fill_both': 'Заполните логин и пароль',
  'login.generic_error': 'Ошибка входа',
  'profile.logout': 'выйти',
  'server.online_suffix': 'в сети',
  'server.maintenance': 'на профилактике',
  'server.offline': 'недоступен',
  'button.update': 'ОБНОВИТЬ',
  'button.check': 'ПРОВЕРИТЬ',
  'button.downloading': 'СКАЧИВАНИЕ...',
  'button.checking': 'ПРОВЕРКА...',
  'button.retry': 'ПОВТОРИТЬ',
  'button.play': 'ИГРАТЬ',
  'status.starting': 'Запуск...',
  'status.checking': 'Проверка обновлений...',
  'status.no_connection': 'Не удалось установить соединение',
  'status.up_to_date_fmt': 'Клиент актуален · %s',
  'status.update_available_fmt': 'Доступно обновление до %s · %d файл(ов), ~%s',
  'status.downloading': 'Скачивание...',
  'status.update_error_fmt': 'Ошибка обновления: %s',
  'status.update_done_fmt': 'Обновление установлено · %s',
  'status.launcher_update_fmt': 'Доступно обновление лаунчера · ~%s',
  'status.launcher_updating': 'Обновление лаунчера...',
  'status.launcher_restart': 'Лаунчер перезапускается для обновления...',
  'status.launch_failed_fmt': 'Не удалось запустить игру: %s',
  'status.game_launched_fmt': 'Игра запущена (PID %d) · лаунчер закроется',
  'status.servers_failed_fmt': 'Не удалось получить список серверов: %s',
  'status.locale_swap_failed_fmt': 'Не удалось переключить язык: %s',
};

export const EN = {
  'window.minimize': 'Minimize',
  'window.close': 'Close',
  'brand.launcher': 'LAUNCHER',
  'locale.toggle.title': 'Interface and game language',
  'news.title': 'NEWS',
  'news.more': 'Show all news →',
  'panel.gamepanel': 'GAME PANEL',
  'login.username': 'Username',
  'login.password': 'Password',
  'login.signin': 'SIGN IN',
  'login.remember': 'Remember me',
  'login.fill_both': 'Fill in both username and password',
  'login.generic_error': 'Sign-in error',
  'profile.logout': 'log out',
  'server.online_suffix': 'online',
  'server.maintenance': 'maintenance',
  'server.offline': 'unavailable',
  'button.update': 'UPDATE',
  'button.check': 'CHECK',
  'button.downloading': 'DOWNLOADING...',
  'button.checking': 'CHECKING...',
  'button.retry': 'RETRY',
  'button.play': 'PLAY',
  'status.starting': 'Starting...',
  'status.checking': 'Checking for updates...',
  'status.no_connection': 'Connection failed',
  'status.up_to_date_fmt': 'Client up to date · %s',
  'status.update_available_fmt': 'Update available to %s · %d file(s), ~%s',
  'status.downloading': 'Downloading...',
  'status.update_error_fmt': 'Update error: %s',
  'status.update_done_fmt': 'Update installed · %s',
  'status.launcher_update_fmt': 'Launcher update available · ~%s',
  'status.launcher_updating': 'Updating launcher...',
  'status.launcher_restart': 'Launcher is restarting to update...',
  'status.launch_failed_fmt': 'Failed to launch game: %s',
  'status.game_launched_fmt': 'Game started (PID %d) · launcher will close',
  'status.servers_failed_fmt': 'Failed to fetch server list: %s',
  'status.locale_swap_failed_fmt': 'Failed to switch language: %s',
};

export const MONTHS_RU = ['ЯНВ', 'ФЕВ', 'МАР', 'АПР', 'МАЯ', 'ИЮН', 'ИЮЛ', 'АВГ', 'СЕН', 'ОКТ', 'НОЯ', 'ДЕК'];
export const MONTHS_EN = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

export const TABLES = { Ru: RU, En: EN };

// A state document as the launcher pushes it: the members it always sends plus the locale's table and
// months, then whatever the test overrides. A member set to undefined is left out, as the launcher does
// with empty members.
export function state(overrides = {}) {
  const locale = overrides.locale || 'Ru';
  const s = {
    mode: 'upToDate',
    gameTitle: 'Morvenhal',
    status: '',
    busy: false,
    canPlay: false,
    loggedIn: false,
    rememberMe: false,
    locale,
    i18n: TABLES[locale],
    months: locale === 'En' ? MONTHS_EN : MONTHS_RU,
    ...overrides,
  };
  for (const k of Object.keys(s)) if (s[k] === undefined) delete s[k];
  return s;
}

export const SERVERS = [
  { id: 'eu-1', name: 'Аркадия', region: 'EU', playersOnline: 1234, status: 'online' },
  { id: 'eu-2', name: 'Вельмор', region: 'EU', playersOnline: 87, status: 'online' },
  { id: 'ru-1', name: 'Северный предел', region: 'RU', playersOnline: 0, status: 'maintenance' },
  { id: 'us-1', name: 'Dawnreach', region: 'US', playersOnline: 0, status: 'offline' },
];

export const NEWS = [
  {
    id: 'n1', title: 'Осада Чёрной Крепости', body: 'Новый рейд на 20 игроков открыт для всех гильдий.',
    author: 'team', image_url: '', published_at: '2025-03-04T22:30:00Z',
  },
  {
    id: 'n2', title: 'Весенний фестиваль', body: 'Огни над столицей, награды и редкие маунты до конца месяца.',
    author: 'team', image_url: '', published_at: '2025-05-31T23:00:00-02:00',
  },
  {
    id: 'n3', title: 'Обновление 1.4.2', body: 'Исправления баланса и улучшения производительности.',
    author: 'team', image_url: '', published_at: '2025-12-09T08:15:00+03:00',
  },
];
