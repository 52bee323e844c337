// Attaching to a running program's window over the DevTools protocol, for
// every driver of a real window (the desktop's own and the local run's).
// The web engine can take long to start on a busy machine; the bounds only
// end a run that will never connect.
import puppeteer from 'puppeteer-core';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The program's page on that port, with the browser it belongs to; throws
// when the program opens no endpoint or no page of its own.
export async function attachWindow(port, { protocolTimeout } = {}) {
  let browser = null;
  for (let i = 0; i < 1200 && !browser; i++) {
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null, protocolTimeout })
      .catch(() => null);
    if (!browser) await pause(100);
  }
  if (!browser) throw new Error(`the program opened no DevTools endpoint on port ${port}`);
  for (let i = 0; i < 1200; i++) {
    const page = (await browser.pages()).find((p) => p.url().startsWith('qen://app/'));
    if (page) return { browser, page };
    await pause(100);
  }
  await browser.disconnect().catch(() => {});
  throw new Error(`no page of the program on port ${port}`);
}

// Two frames of the page drawn, so what was just changed is on screen.
export const nextFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Screenshots of the page in the light and the dark theme, as `<base>-light.png`
// and `<base>-dark.png`; the theme is left to the page's own choice again.
export async function screenshotThemes(page, base) {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await nextFrames(page);
    await page.screenshot({ path: `${base}-${theme}.png` });
  }
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
}

// Clicks the first element matching the selector whose text contains `text`,
// once there is one.
export async function clickText(page, selector, text) {
  const handle = await page.waitForFunction((sel, t) => [...document.querySelectorAll(sel)].find((e) => e.textContent.includes(t)),
                                            { timeout: 30000 }, selector, text);
  await handle.asElement().click();
}

// Runs in the page before its own scripts: the command channel answers from
// the set `makeAnswers` gives (per command name, the answer or a function of
// the arguments), notes every command in `window.__commands`, and
// `window.__push(payload)` pushes an engine event.
function fixedChannel(makeAnswers) {
  const answers = makeAnswers();
  window.__commands = [];
  const answered = [];
  const pushed = [];
  const qen = {
    answered: { connect: (fn) => answered.push(fn) },
    pushed: { connect: (fn) => pushed.push(fn) },
    invoke: (id, name, json) => {
      const args = JSON.parse(json);
      window.__commands.push([name, args]);
      setTimeout(() => {
        const ok = name in answers;
        const a = answers[name];
        const payload = ok ? JSON.stringify((typeof a === 'function' ? a(args) : a) ?? null) : `${name} is not among the fixed answers`;
        for (const fn of answered) fn(id, ok, false, payload);
      }, 0);
    },
    ready: () => {},
  };
  window.__push = (payload) => { for (const fn of pushed) fn('qen://event', JSON.stringify(payload)); };
  class FakeChannel { constructor(transport, done) { done({ objects: { qen } }); } }
  // The page's own channel script must not put the real one back.
  Object.defineProperty(window, 'QWebChannel', { get: () => FakeChannel, set: () => {}, configurable: false });
}

// For a driver that draws screens without an engine behind them: from the
// next load on, the page's commands are answered from a fixed set made in the
// page by `makeAnswers` (which must not use anything of the driver's scope).
export function answerFromFixedSet(page, makeAnswers) {
  return page.evaluateOnNewDocument(`(${fixedChannel})(${makeAnswers})`);
}
