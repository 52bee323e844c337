// Draws the chat, team, dialog and switcher panes in the real program's
// window and checks what only a real layout can show: the reader's place
// held while older pages arrive, the tail of rendered messages, the QR size,
// a chat header's notes with the changed-words OK whole at 800 and 1600 px,
// and the banner kept off a composer, also one drawn after it showed.
// A fresh profile has no contacts, so the page's command channel is swapped,
// before the page loads, for one that answers from a fixed set; everything
// from the channel's page end upwards is the real code.
//   node drive_panes.mjs <devtools port> <output folder> [--bench]
import { answerFromFixedSet, attachWindow, nextFrames, screenshotThemes } from '../program_window.mjs';

const [port, out, mode] = process.argv.slice(2);
const fail = (why) => {
  console.error(why);
  process.exit(1);
};

const { browser, page } = await attachWindow(port).catch((e) => fail(e.message));
await page.setViewport({ width: 1280, height: 800 });
// A script error in the page fails the run, whatever the screens show.
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warn') pageErrors.push(m.text()); });
const checkErrors = () => { if (pageErrors.length) fail(`page errors: ${pageErrors.join(' | ')}`); };
// The answers: four chats, one of them 1,000 messages long and one 10,000
// (for the benchmark), and two teams.
await answerFromFixedSet(page, () => {
  const now = Date.now();
  const hex = (n) => n.toString(16).padStart(64, '0');
  const contact = (id, name, over = {}) => ({
    id, name, display_id: `CX-${id.toUpperCase().padEnd(16, '0').slice(0, 16)}`, conversation_id: `c-${id}`, auto_created: false, from_team: false,
    verified: false, key: hex(id.charCodeAt(0) * 977), group_calls: true, request: false, blocked: false, keys_unverified: false, name_clash: false,
    protection: 'full', older_app: false, keys_signed: true, signed_conflict: false, retired: false, successor_id: '', undecryptable: 0, v4: true,
    waiting_for_app: false, key_withheld: false, pq_from_server: false, pq_conflict: false, words_changed: false, needs_update: false, not_published: false, ...over,
  });
  const contacts = [
    contact('grace', 'Grace Hopper', { verified: true }),
    contact('alan', 'Alan Turing', { request: true, keys_unverified: true, protection: 'setup' }),
    contact('long', 'Long History'),
    contact('huge', 'Huge History'),
    // A successor shown under its retired name, verified before the apps moved
    // to the newer protocol, whose app is not online: every note of the header.
    contact('byron', 'Ada Byron (new)', { verified: true, waiting_for_app: true, words_changed: true, pq_from_server: true }),
    contact('old', 'Old Friend', { retired: true }),
  ];
  const conv = (c, last, over = {}) => ({
    id: c.conversation_id, contact_id: c.id, name: c.name, display_id: c.display_id, last_text: last, last_outgoing: false,
    last_activity_ms: now - 60000, verified: c.verified, request: c.request, keys_unverified: c.keys_unverified, name_clash: false,
    protection: c.protection, older_app: false, retired: false, send_again: false, ...over,
  });
  const conversations = [
    conv(contacts[0], 'See you at the review', { last_outgoing: true }),
    conv(contacts[1], 'Hello, we met at the workshop', { last_activity_ms: now - 86400000 * 2 }),
    conv(contacts[2], 'message 999', { last_activity_ms: now - 86400000 * 3 }),
    conv(contacts[3], 'message 9999', { last_activity_ms: now - 86400000 * 9 }),
    conv(contacts[4], 'Is the new app through?', { last_activity_ms: now - 86400000 * 10 }),
  ];
  const message = (cid, i, over = {}) => ({
    id: `${cid}-m${i}`, conversation_id: cid, outgoing: i % 3 === 1, timestamp_ms: now - (1000 - i) * 97000, status: i % 3 === 1 ? 'delivered' : 'received',
    kind: 'text', text: i % 7 === 0 ? `message ${i}: a longer line that wraps across the bubble so that rows differ in height as they do in a real chat` : `message ${i}`,
    author_key: '', author_name: '', author_id: '', thread: '', late: false, failed_copies: 0, attachment: null,
    from_request: false, sent_earlier: false, older_format: false, ...over,
  });
  const history = (cid, count) => Array.from({ length: count }, (_, i) => message(cid, i, { timestamp_ms: now - (count - i) * 97000 }));
  const grace = 'c-grace';
  const chats = {
    [grace]: [
      message(grace, 1, { outgoing: false, status: 'received', text: 'Did the new build reach you?', timestamp_ms: now - 3 * 86400000 }),
      message(grace, 2, { outgoing: true, status: 'delivered', text: 'Yes, it runs. The list keeps its place now.', timestamp_ms: now - 3 * 86400000 + 60000 }),
      message(grace, 3, { outgoing: false, status: 'received', text: 'Good. Here is the plan for Thursday.', timestamp_ms: now - 3600000 }),
      message(grace, 4, {
        outgoing: false, status: 'received', kind: 'attachment', text: '', timestamp_ms: now - 3500000,
        attachment: { mime: 'application/pdf', name: 'review-plan.pdf', size: 1572864, available: false, preview: false, remote: true, locked: false },
      }),
      message(grace, 5, { outgoing: true, status: 'sent', text: 'Thanks, I will read it tonight.', timestamp_ms: now - 600000 }),
      message(grace, 6, { outgoing: true, status: 'delivered', text: 'And I will bring the printouts.', timestamp_ms: now - 590000 }),
      message(grace, 7, { outgoing: true, status: 'failed', text: 'See you at the review', timestamp_ms: now - 60000 }),
    ],
    'c-alan': [message('c-alan', 1, { outgoing: false, status: 'received', text: 'Hello, we met at the workshop', from_request: true })],
    'c-long': history('c-long', 1000),
    'c-huge': history('c-huge', 10000),
    'c-byron': [message('c-byron', 1, { outgoing: false, status: 'received', text: 'Is the new app through?' })],
  };
  const member = (name, over = {}) => ({
    key: hex(name.length * 7919), name, display_id: `CX-${name.toUpperCase().replace(/\W/g, '').padEnd(16, '0').slice(0, 16)}`, role: 'member', is_me: false,
    status: 'available', status_since_ms: 0, missing: 0, contact_id: '', keys_unverified: false, keys_conflict: false, name_clash: false, needs_update: false, ...over,
  });
  const team = {
    id: 'a'.repeat(32), name: 'Design', state: 'active', my_role: 'owner', version: 3, invited_by: '', accepted: true,
    members: [member('Ada Lovelace', { role: 'owner', is_me: true }), member('Grace Hopper', { status: 'busy', status_since_ms: now - 7200000 }),
      member('Alan Turing', { keys_unverified: true, needs_update: true, status: 'away' }), member('Edsger Dijkstra', { role: 'invited', status: '' })],
    channels: [{ id: '1'.repeat(16), name: 'general', archived: false, unread: 0, conversation_id: '' }, { id: '2'.repeat(16), name: 'ideas', archived: false, unread: 2, conversation_id: '' },
      { id: '3'.repeat(16), name: 'old-plans', archived: true, unread: 0, conversation_id: '' }],
    needs_update: ['Alan Turing'],
  };
  const invited = { ...team, id: 'b'.repeat(32), name: 'Code review', state: 'invited', my_role: 'invited', invited_by: 'Grace Hopper', accepted: false, needs_update: [] };
  const channelId = `ch:${team.id}:${team.channels[0].id}`;
  const post = (i, over) => message(channelId, i, { author_key: over.outgoing ? '' : hex(12 * 7919), author_name: over.outgoing ? 'Ada Lovelace' : 'Grace Hopper', author_id: over.outgoing ? '' : 'CX-GRACEHOPPER0000', ...over });
  const posts = [
    post(1, { outgoing: false, status: 'received', text: 'Welcome to the design channel.', timestamp_ms: now - 7200000 }),
    post(2, { outgoing: true, status: 'delivered', text: 'Glad to be here. Mock-ups follow.', timestamp_ms: now - 7100000 }),
    post(3, { outgoing: false, status: 'received', text: 'I like the second one.', thread: `${channelId}-m2`, timestamp_ms: now - 7000000 }),
    post(4, { outgoing: true, status: 'sent', failed_copies: 1, text: 'Then the second it is.', timestamp_ms: now - 3600000 }),
  ];
  const code = `https://qen.example/c/add?pk=${'QmVhdXRpZnVsIGtleSBibG9jaw'.repeat(64)}&id=CX-ADA0000000000000&s=${'c3RhdGVtZW50'.repeat(8)}`;
  const status = {
    has_identity: true, display_id: 'CX-ADA0000000000000', profile_name: 'Ada Lovelace', connection: 'connected', connection_detail: '', long_poll: true,
    server_configured: true, presence: 'available', uploads_left: 20, files_hide_address: false, retired: false, restored_note: '', v4_published: true, server_link: 'pinned',
  };
  const answers = {
    status, contacts, teams: [team, invited], notifications_blocked: false, new_identity_status: {},
    conversations,
    messages: ({ conversationId, before, limit }) => {
      const all = chats[conversationId] ?? [];
      const end = before ? all.findIndex((m) => m.id === before) : all.length;
      return all.slice(Math.max(0, end - limit), Math.max(0, end));
    },
    channel_messages: () => posts,
    mark_channel_read: null,
    contact_link: code,
    safety_number: '123456789012345678901234567890123456789012345678901234567890',
    // A build made without the bridge program's source address.
    bridge_program_licence: { name: 'lyrebird', source_url: '', licence: 'GNU GENERAL PUBLIC LICENSE\nVersion 3' },
    connect_settings: { available: true, settings: { mode: 'automatic' }, status: { state: 'connected', text: 'Connected' } },
    connect_status: { state: 'connected', route: 'direct' },
    update_status: { state: 'off' },
  };
  return answers;
});
// The engine reports a resize observer that could not settle within a frame
// as an error event; the list rows are drawn without one.
await page.evaluateOnNewDocument(() => {
  window.__observerLoops = 0;
  window.addEventListener('error', (e) => { if (/ResizeObserver loop/.test(e.message)) window.__observerLoops += 1; });
});
await page.reload();
await page.waitForFunction(() => document.querySelector('#conv-list .conv'), { timeout: 30000 });

const frames = () => nextFrames(page);
const shotBoth = (name) => screenshotThemes(page, `${out}/${name}`);
const closeDialog = async () => {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('overlay').hidden);
};

if (mode === '--bench') {
  // Opening a conversation of 10,000 messages to its first rendered page, then
  // five older pages (1,000 messages) with every frame's length noted.
  const figures = await page.evaluate(async () => {
    const t0 = performance.now();
    document.querySelector('[data-conversation="c-huge"]').click();
    while (document.querySelectorAll('#messages .msg').length !== 200) await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => requestAnimationFrame(r));
    const firstPage = performance.now() - t0;
    const gaps = [];
    let last = performance.now();
    let running = true;
    const tick = (t) => { gaps.push(t - last); last = t; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    for (let i = 0; i < 5; i++) {
      const list = document.getElementById('messages');
      for (let y = list.scrollTop; y > 0; y -= 400) {
        list.scrollTop = Math.max(0, y - 400);
        await new Promise((r) => requestAnimationFrame(r));
      }
      const count = list.querySelectorAll('.msg').length;
      document.getElementById('btn-older').click();
      while (document.getElementById('messages').querySelectorAll('.msg').length === count) await new Promise((r) => requestAnimationFrame(r));
    }
    running = false;
    return { firstPage, longestFrame: Math.max(...gaps), frames: gaps.length, loaded: document.querySelectorAll('#messages .msg').length };
  });
  console.log(`first page of 10,000: ${figures.firstPage.toFixed(1)} ms; scrolling back through ${figures.loaded - 200} older messages: `
    + `longest of ${figures.frames} frames ${figures.longestFrame.toFixed(1)} ms`);
  await browser.disconnect();
  process.exit(0);
}

// The chat pane, both themes, and the tail of rendered messages.
await page.waitForSelector('#messages .msg');
const chat = await page.evaluate(() => ({
  title: document.getElementById('chat-title').textContent,
  rows: document.querySelectorAll('#conv-list .conv').length,
  failed: document.querySelector('.msg.failed .st.warn')?.textContent,
  intro: !!document.querySelector('#messages .intro'),
  composer: document.getElementById('composer-input')?.placeholder,
}));
if (JSON.stringify(chat) !== JSON.stringify({ title: 'Grace Hopper', rows: 5, failed: 'Not sent — click to retry', intro: true, composer: 'Message Grace Hopper' })) {
  fail(`chat pane: ${JSON.stringify(chat)}`);
}
await page.type('#composer-input', 'A draft that stays while I look elsewhere');
await shotBoth('chat');

// Dialogs.
await page.click('#btn-add-contact');
await page.waitForSelector('#add-link');
await shotBoth('add-contact');
// Its primary button as it looks while it cannot be pressed.
await page.evaluate(() => { document.querySelector('#overlay button.primary').disabled = true; });
await shotBoth('add-contact-disabled');
await closeDialog();

await page.click('#btn-my-code');
await page.waitForFunction(() => document.querySelector('.qr')?.complete && document.querySelector('.qr').naturalWidth > 0, { timeout: 30000 });
const qr = await page.evaluate(() => {
  const img = document.querySelector('.qr');
  // The card may still be growing in; the layout width is what was set.
  return { css: img.offsetWidth, natural: img.naturalWidth, ratio: window.devicePixelRatio, height: window.innerHeight };
});
// At 800 px the room is 440 CSS px; the image is never wider and keeps whole device pixels per module.
if (qr.css > Math.min(450, qr.height - 360) + 0.5 || Math.abs(qr.css * qr.ratio - qr.natural) > 0.5) fail(`QR size: ${JSON.stringify(qr)}`);
await shotBoth('my-code');
// Copy puts the code on the program's clipboard: a paste into the composer
// reads it back.
const shownCode = await page.$eval('#my-link', (t) => t.value);
await page.click('#my-link-copy');
await page.waitForFunction(() => document.getElementById('my-link-copy').textContent === 'Copied', { timeout: 5000 })
  .catch(() => fail('Copy did not say "Copied"'));
await closeDialog();
const draft = await page.$eval('#composer-input', (a) => a.value);
await page.evaluate(() => { const a = document.getElementById('composer-input'); a.value = ''; a.focus(); });
await page.keyboard.down('Control');
await page.keyboard.press('KeyV');
await page.keyboard.up('Control');
const pasted = await page.$eval('#composer-input', (a) => a.value);
if (pasted !== shownCode) fail(`the clipboard holds ${JSON.stringify(pasted.slice(0, 60))}, not the contact code`);
await page.evaluate((t) => { const a = document.getElementById('composer-input'); a.value = t; a.dispatchEvent(new Event('input')); }, draft);

await page.click('#btn-contact-details');
await page.waitForSelector('#safety-number');
const groups = await page.$$eval('#safety-number span', (s) => s.map((x) => x.textContent));
if (groups.length !== 12 || groups.some((g) => g.length !== 5)) fail(`safety number: ${JSON.stringify(groups)}`);
await shotBoth('contact-details');
await closeDialog();

// The quick switcher finds a contact by the start of a later word.
await page.keyboard.down('Control');
await page.keyboard.press('k');
await page.keyboard.up('Control');
await page.waitForSelector('#palette input');
await shotBoth('switcher-empty');
await page.type('#palette input', 'hop');
const found = await page.$eval('#pal-0 .palette-label', (e) => e.textContent);
if (found !== 'Grace Hopper') fail(`switcher found ${found}`);
await shotBoth('switcher');
await page.keyboard.press('Enter');
await page.waitForFunction(() => !document.getElementById('palette') && document.getElementById('chat-title')?.textContent === 'Grace Hopper');

// A message request.
await page.click('[data-conversation="c-alan"]');
await page.waitForSelector('#request-bar');
await shotBoth('request');
const loops = await page.evaluate(() => window.__observerLoops);
if (loops !== 0) fail(`${loops} resize observer loops while the chats were drawn`);

// "Show older" pages back through 1,000 messages; each time the message at
// the top of the view stays where it was.
await page.click('[data-conversation="c-long"]');
await page.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 200);
const stuck = await page.evaluate(() => {
  const l = document.getElementById('messages');
  return { bottom: l.scrollHeight - l.scrollTop - l.clientHeight, tail: l.querySelectorAll('.msg.tail').length };
});
if (stuck.bottom > 40 || stuck.tail !== 40) fail(`a new view opens at the bottom with its tail drawn: ${JSON.stringify(stuck)}`);
for (let pageNo = 1; pageNo <= 4; pageNo++) {
  const before = await page.evaluate(async () => {
    const l = document.getElementById('messages');
    l.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const top = l.getBoundingClientRect().top;
    const el = [...l.querySelectorAll('.msg')].find((m) => m.getBoundingClientRect().bottom > top);
    return { id: el.dataset.message, offset: el.getBoundingClientRect().top - top, count: l.querySelectorAll('.msg').length };
  });
  await page.click('#btn-older');
  // A page comes in over a few frames; the button is given back after its last rows.
  await page.waitForFunction((n) => document.querySelectorAll('#messages .msg').length > n && !document.getElementById('btn-older')?.disabled,
    {}, before.count);
  await frames();
  const after = await page.evaluate((id) => {
    const l = document.getElementById('messages');
    const el = l.querySelector(`[data-message="${id}"]`);
    return { offset: el.getBoundingClientRect().top - l.getBoundingClientRect().top, count: l.querySelectorAll('.msg').length, older: !!document.getElementById('btn-older') };
  }, before.id);
  if (process.env.PANES_DEBUG) {
    console.log(JSON.stringify(before), JSON.stringify(after), JSON.stringify(await page.evaluate(async (id) => {
      const l = document.getElementById('messages');
      const seen = [];
      for (let i = 0; i < 8; i++) {
        const el = l.querySelector(`[data-message="${id}"]`);
        seen.push([l.scrollTop, Math.round(el.getBoundingClientRect().top - l.getBoundingClientRect().top)]);
        await new Promise((r) => requestAnimationFrame(r));
      }
      return seen;
    }, before.id)));
  }
  if (Math.abs(after.offset - before.offset) > 2) fail(`page ${pageNo}: ${before.id} moved from ${before.offset} to ${after.offset}`);
  if (after.count !== before.count + 200) fail(`page ${pageNo}: ${after.count} messages after ${before.count}`);
}
// All 1,000 are loaded and the last page was full, so one more (empty) fetch
// ends the history with the intro.
await page.evaluate(() => { document.getElementById('messages').scrollTop = 0; });
await page.click('#btn-older');
await page.waitForSelector('#messages .intro');
if (await page.$('#btn-older')) fail('the older button stays after an empty page');

// A pane header below 620 px of its own width keeps only its buttons' icons,
// so the title keeps its room; the width counts, not the window's.
const head = () => page.evaluate(() => {
  const h = document.querySelector('.pane-center .pane-head');
  return {
    narrow: h.classList.contains('narrow'),
    title: Math.round(h.querySelector('h2').getBoundingClientRect().width),
    labels: [...h.querySelectorAll('.pane-actions .btn-label')].filter((l) => l.getClientRects().length > 0).length,
  };
});
// Every header button takes its own clicks: nothing lies over its middle.
const coveredButtons = () => page.evaluate(() => [...document.querySelectorAll('.pane-actions button')].filter((b) => {
  const r = b.getBoundingClientRect();
  return r.width > 0 && !b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
}).map((b) => b.id || b.getAttribute('aria-label')));

// The team view and its members pane.
await page.click('#rail-teams');
await page.waitForSelector('#team-needs-update');
await shotBoth('team');
const wide = await head();
if (wide.narrow || wide.labels === 0) fail(`a wide team header: ${JSON.stringify(wide)}`);
const covered = await coveredButtons();
if (covered.length) fail(`header buttons under something else: ${covered.join(', ')}`);
if (process.env.PANES_DEBUG) console.log(await page.evaluate(() => { const r = document.getElementById('btn-members').getBoundingClientRect(); const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); return JSON.stringify([r.x, r.y, r.width, r.height, e.tagName, e.className?.baseVal ?? e.className, e.id, e.parentElement?.id]); }));
await page.click('#btn-members');
if (process.env.PANES_DEBUG) console.log(await page.evaluate(() => JSON.stringify({ pressed: document.getElementById('btn-members').getAttribute('aria-pressed'), side: document.querySelector('.pane-side')?.id, html: document.querySelector('.panes').children.length })));
await page.waitForSelector('#members-pane', { timeout: 5000 }).catch(() => fail(`no members pane: ${pageErrors.join(' | ')}`));
await shotBoth('team-members');
const beside = await head();
if (!beside.narrow || beside.labels !== 0 || beside.title < 80) fail(`the team header beside the members pane: ${JSON.stringify(beside)}`);
// The invite list scrolls down only, never sideways.
await page.click('#btn-invite');
await page.waitForSelector('.pick-list [data-invite]');
const sideways = await page.$eval('.pick-list', (l) => l.scrollWidth - l.clientWidth);
if (sideways > 0) fail(`the invite list scrolls ${sideways} px sideways`);
const offered = await page.$$eval('.pick-list [data-invite]', (b) => b.map((x) => x.dataset.invite));
if (offered.includes('old')) fail(`the invite list offers a retired contact: ${offered.join(', ')}`);
await shotBoth('invite');
await closeDialog();
// A banner stands above the composer, not over it.
await page.evaluate(() => window.__push({ type: 'notice', text: 'A notice while a message is being written' }));
await page.waitForFunction(() => !document.getElementById('banner').hidden);
const overlap = await page.evaluate(() => document.getElementById('banner').getBoundingClientRect().bottom
  - document.querySelector('#content .composer-wrap').getBoundingClientRect().top);
if (overlap > 0) fail(`the banner covers the composer by ${overlap} px`);
await shotBoth('banner');
await page.click('#banner .icon-btn');
await page.click('[data-thread]');
await page.waitForSelector('#thread-pane');
await shotBoth('team-thread');
await page.click('[data-team="' + 'b'.repeat(32) + '"]');
await page.waitForSelector('#invitation');
await shotBoth('invitation');
// A banner shown where there is no composer moves up once one is drawn.
await page.evaluate(() => window.__push({ type: 'notice', text: 'You joined the team Design.' }));
await page.waitForFunction(() => !document.getElementById('banner').hidden);
await page.evaluate(() => [...document.querySelectorAll('.team')].find((t) => t.textContent.includes('Design')).click());
await page.waitForSelector('#content .composer-wrap');
await frames();
const later = await page.evaluate(() => document.getElementById('banner').getBoundingClientRect().bottom
  - document.querySelector('#content .composer-wrap').getBoundingClientRect().top);
if (later > 0) fail(`a banner shown before the composer was drawn covers it by ${later} px`);
await shotBoth('banner-after');
await page.click('#banner .icon-btn');

// The chat header's notes: no line starts with a separator, the avatar of
// "Ada Byron (new)" reads AB, and the changed-words note's OK is whole and
// takes its own clicks at every width.
const header = () => page.evaluate(() => {
  const ok = document.getElementById('words-changed-ok');
  const r = ok?.getBoundingClientRect();
  const line = ok?.closest('.pane-sub')?.getBoundingClientRect();
  const hit = r ? document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) : null;
  return {
    lines: [...document.querySelectorAll('.pane-head .pane-sub')].map((l) => l.textContent),
    initials: document.querySelector('.pane-head .av')?.dataset.initials,
    ok: Boolean(r && r.width > 0 && r.right <= line.right + 0.5 && r.left >= line.left - 0.5 && r.right <= window.innerWidth && ok.contains(hit)),
  };
});
for (const width of [800, 1600]) {
  await page.setViewport({ width, height: 800 });
  await page.click('#rail-chat');
  await page.waitForSelector('[data-conversation="c-byron"]');
  await page.click('[data-conversation="c-byron"]');
  await page.waitForFunction(() => document.getElementById('chat-title')?.textContent === 'Ada Byron (new)');
  await frames();
  const h = await header();
  if (h.lines.some((l) => /^\s*·/.test(l)) || h.initials !== 'AB' || !h.ok) fail(`the chat header at ${width} px: ${JSON.stringify(h)}`);
  await shotBoth(`chat-notes-${width}`);
}
// In the dark theme a disabled primary button does not look like a live one.
await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
const looks = await page.evaluate(() => {
  const live = document.createElement('button');
  live.className = 'primary';
  const off = document.createElement('button');
  off.className = 'primary';
  off.disabled = true;
  document.body.append(live, off);
  const seen = [live, off].map((b) => getComputedStyle(b).backgroundColor);
  live.remove();
  off.remove();
  return seen;
});
await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
if (looks[0] === looks[1]) fail(`a disabled primary button looks live in the dark theme: ${JSON.stringify(looks)}`);
// About, for a build without the bridge program's source address.
await page.setViewport({ width: 1280, height: 800 });
await page.click('#rail-settings');
await page.waitForFunction(() => [...document.querySelectorAll('.setting-title')].some((t) => t.textContent.startsWith('Bridge program')), { timeout: 30000 });
const about = await page.evaluate(() => {
  const row = [...document.querySelectorAll('.setting-row')].find((r) => r.textContent.includes('Bridge program'));
  row.scrollIntoView();
  return row.querySelector('.setting-note').textContent;
});
if (/:\s*$/.test(about)) fail(`the bridge program's note ends in a colon: ${about}`);
await frames();
await shotBoth('about');
await closeDialog();
await page.click('#rail-teams');
await page.waitForSelector('.team');

// At 800 px the list pane is narrower and the members pane floats over the
// conversation; both sections are looked at there too.
await page.setViewport({ width: 800, height: 720 });
await page.evaluate(() => [...document.querySelectorAll('.team')].find((t) => t.textContent.includes('Design')).click());
await page.waitForSelector('#btn-members');
if (!(await page.$('#members-pane'))) await page.click('#btn-members');
await page.waitForSelector('#members-pane');
await frames();
await shotBoth('team-members-800');
await page.click('#rail-chat');
await page.waitForSelector('#chat-title');
await frames();
const small = await head();
if (!small.narrow || small.title < 80) fail(`the chat header at 800 px: ${JSON.stringify(small)}`);
await shotBoth('chat-800');

checkErrors();
await browser.disconnect();
console.log('panes drawn');
