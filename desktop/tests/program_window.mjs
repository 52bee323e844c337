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

// Clicks the first element matching the selector whose text contains `text`,
// once there is one.
export async function clickText(page, selector, text) {
  const handle = await page.waitForFunction((sel, t) => [...document.querySelectorAll(sel)].find((e) => e.textContent.includes(t)),
                                            { timeout: 30000 }, selector, text);
  await handle.asElement().click();
}
