// What the build chose for the page once, when it was built: the words that
// name the desktop system the program runs on, and the release's host of
// contact codes. Every text that names the system takes its words from here,
// so a build for another system changes them in one table.

const WORDS = {
  windows: {
    setupFoot: 'QEN DESKTOP · FOR WINDOWS',
    notificationHistory: 'Windows keeps what a notification showed in its notification history, outside Qen\'s encrypted storage, and may show it on the lock screen.',
    notificationsOff: 'Windows notifications are off, so Qen Desktop cannot show any. Turn them on in Settings → System → Notifications.',
    notificationsOffShort: 'Windows notifications are off',
    themeNote: 'System follows Windows\' light or dark mode.',
    inviteNote: 'Invitations work between Qen Desktop users on Windows. The phone app cannot join teams yet.',
    bridgeProgram: 'qen-pt.exe',
  },
  linux: {
    setupFoot: 'QEN DESKTOP · FOR LINUX',
    notificationHistory: 'Your desktop\'s notification service may keep what a notification showed in its history, outside Qen\'s encrypted storage, and may show it on the lock screen.',
    notificationsOff: 'Desktop notifications are off, or this desktop has no notification service, so Qen Desktop cannot show any. Turn them on in your desktop\'s notification settings.',
    notificationsOffShort: 'Desktop notifications are off',
    themeNote: 'System follows your desktop\'s light or dark style.',
    inviteNote: 'Invitations work between Qen Desktop users. The phone app cannot join teams yet.',
    bridgeProgram: 'qen-pt',
  },
};

/* global __QEN_PLATFORM__, __QEN_LINK_HOST__ */
const chosen = typeof __QEN_PLATFORM__ === 'string' ? __QEN_PLATFORM__ : 'linux';

export const PLATFORM_WORDS = WORDS;
export const PLATFORM = chosen in WORDS ? chosen : 'linux';
export const words = WORDS[PLATFORM];

// The host of the web form of contact codes, a setting of the release.
export const LINK_HOST = typeof __QEN_LINK_HOST__ === 'string' && __QEN_LINK_HOST__ ? __QEN_LINK_HOST__ : 'example';
export const CONTACT_CODE_PLACEHOLDER = `https://${LINK_HOST}/c/add?…`;
