// The quick switcher: type part of a name, jump to a chat, team or channel,
// or run an action. Its items come from the shell's lists; it keeps nothing
// once closed.
import { buildElement, buildIcon, buildAvatar } from './blocks.js';

export const MAX_RESULTS = 30;
const EMPTY_QUERY_TAKE = { Chats: 6, Teams: 4, Actions: Infinity };

// A match at the very start beats one at a word start, which beats one inside
// a word; earlier beats later within each.
export function matchScore(text, query) {
  const lower = String(text ?? '').toLowerCase();
  const i = lower.indexOf(query);
  if (i < 0) return null;
  if (i === 0) return 100;
  return (lower[i - 1] === ' ' ? 60 : 20) - i;
}

export function paletteItems(api) {
  const items = [];
  const contacts = api.contacts();
  for (const c of api.conversations()) {
    const key = contacts.find((x) => x.id === c.contact_id)?.key ?? c.contact_id;
    items.push({ group: 'Chats', label: c.name, hint: c.display_id, picture: () => buildAvatar(c.name, key, 'xs'), run: () => api.openConversation(c.id) });
  }
  for (const t of api.teams()) {
    const active = t.state === 'active';
    const n = (t.channels ?? []).length;
    items.push({
      group: 'Teams', label: t.name, hint: active ? `${n} ${n === 1 ? 'channel' : 'channels'}` : t.state,
      picture: () => buildAvatar(t.name, t.id, 'xs', true), run: () => api.openTeam(t.id),
    });
    if (!active) continue;
    for (const ch of t.channels ?? []) {
      items.push({
        group: 'Channels', label: ch.name, hint: t.name, picture: () => buildIcon(ch.archived ? 'archive' : 'hash'),
        run: () => api.openTeam(t.id, ch.id),
      });
    }
  }
  const action = (label, icon, hint, run) => items.push({ group: 'Actions', label, hint, picture: () => buildIcon(icon), run });
  action('Add a contact', 'userPlus', 'Ctrl+N', () => api.showAddContact());
  action('My contact code', 'qr', '', () => api.showMyCode());
  action('Start a group call', 'people', '', () => api.startGroupCall());
  action('New team', 'plus', '', () => api.showCreateTeam());
  action('Settings', 'settings', 'Ctrl+,', () => api.openSettings());
  return items;
}

// The visible items for a query (already trimmed and lower-cased).
export function visibleItems(items, query) {
  if (!query) {
    const taken = new Map();
    return items.filter((it) => {
      const limit = EMPTY_QUERY_TAKE[it.group];
      if (!limit) return false;
      const n = taken.get(it.group) ?? 0;
      taken.set(it.group, n + 1);
      return n < limit;
    });
  }
  const scored = [];
  items.forEach((it, order) => {
    let score = matchScore(it.label, query);
    if (score === null) {
      const hint = it.hint ? matchScore(it.hint, query) : null;
      if (hint === null) return;
      score = hint - 1000;
    }
    scored.push({ it, score, order });
  });
  scored.sort((a, b) => b.score - a.score || a.order - b.order);
  return scored.slice(0, MAX_RESULTS).map((s) => s.it);
}

let open = null;

export function close(restoreFocus = true) {
  if (!open) return;
  const { backdrop, before } = open;
  open = null;
  backdrop.remove();
  if (restoreFocus && before && document.contains(before)) before.focus();
}

export function showPalette(api) {
  if (open) {
    open.input.focus();
    return;
  }
  const items = paletteItems(api);
  const before = document.activeElement;
  let shown = [];
  let selected = 0;
  const input = buildElement('input', {
    type: 'text', class: 'palette-input', placeholder: 'Jump to a chat, team or channel, or run an action', 'aria-label': 'Search',
    role: 'combobox', 'aria-expanded': 'true', 'aria-controls': 'palette-list', autocomplete: 'off', spellcheck: 'false',
  });
  const list = buildElement('div', { class: 'palette-list', id: 'palette-list', role: 'listbox' });
  const runItem = (it) => {
    close(false);
    it.run();
  };
  const mark = () => {
    [...list.querySelectorAll('[role="option"]')].forEach((el, i) => el.setAttribute('aria-selected', String(i === selected)));
    const el = list.querySelector(`#pal-${selected}`);
    if (el) {
      input.setAttribute('aria-activedescendant', el.id);
      el.scrollIntoView({ block: 'nearest' });
    } else {
      input.removeAttribute('aria-activedescendant');
    }
  };
  const draw = () => {
    const query = input.value.trim().toLowerCase();
    shown = visibleItems(items, query);
    if (selected >= shown.length) selected = Math.max(0, shown.length - 1);
    const nodes = [];
    let group = null;
    shown.forEach((it, i) => {
      if (!query && it.group !== group) {
        group = it.group;
        nodes.push(buildElement('div', { class: 'palette-group', role: 'presentation' }, group));
      }
      const hint = query ? (it.hint ? `${it.group} · ${it.hint}` : it.group) : (it.hint || '');
      const option = buildElement('button', {
        type: 'button', class: 'palette-item', role: 'option', id: `pal-${i}`, tabindex: '-1',
        onmousemove: () => { if (selected !== i) { selected = i; mark(); } },
        onclick: () => runItem(it),
      }, buildElement('span', { class: 'palette-pic' }, it.picture()), buildElement('span', { class: 'palette-label' }, it.label ?? ''),
      hint ? buildElement('span', { class: 'palette-hint' }, hint) : null);
      nodes.push(option);
    });
    if (shown.length === 0) nodes.push(buildElement('p', { class: 'palette-empty' }, 'Nothing matches.'));
    list.replaceChildren(...nodes);
    mark();
  };
  input.addEventListener('input', () => { selected = 0; draw(); });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') { selected = Math.min(selected + 1, Math.max(0, shown.length - 1)); mark(); }
    else if (e.key === 'ArrowUp') { selected = Math.max(selected - 1, 0); mark(); }
    else if (e.key === 'Enter') {
      const it = shown[selected];
      if (it) runItem(it); else close();
    } else return;
    e.preventDefault();
  });
  const box = buildElement('div', { class: 'palette', id: 'palette', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Quick switcher' },
    buildElement('div', { class: 'palette-search' }, buildIcon('search'), input, buildElement('kbd', {}, 'Esc')),
    list,
    buildElement('div', { class: 'palette-foot' },
      buildElement('span', {}, buildElement('kbd', {}, '↑'), buildElement('kbd', {}, '↓'), ' move'),
      buildElement('span', {}, buildElement('kbd', {}, 'Enter'), ' open'),
      buildElement('span', {}, buildElement('kbd', {}, 'Esc'), ' close')));
  const backdrop = buildElement('div', { class: 'palette-backdrop' }, box);
  backdrop.addEventListener('mousedown', (e) => { if (e.target === backdrop) close(); });
  backdrop.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    close();
  });
  open = { backdrop, input, before };
  document.body.append(backdrop);
  draw();
  input.focus();
}
