// The shell's interface state and the two small look-ups every shell file
// uses. The shell, its message lists and its module wiring share them.
export const state = {
  status: null, section: 'chat', conversations: [], teams: [], contacts: [],
  selectedConversation: null, selectedTeam: null, selectedChannel: null, openThread: null, membersOpen: false,
  messages: [], hasOlder: false, unreadChats: new Set(), search: { chat: '', teams: '' },
  drafts: new Map(), draftErrors: new Map(), typingTimes: new Map(), pictureUrls: new Map(), pictureSizes: new Map(),
  started: false, notifyBlocked: false, restoredNoteShown: false,
};

export const byId = (id) => document.getElementById(id);
const storage = (() => { try { return window.localStorage; } catch { return null; } })();
export const safeStorage = storage ?? { getItem: () => null, setItem: () => {}, removeItem: () => {} };
