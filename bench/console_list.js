// The console's service list at 10,000 services in Debian's headless Chromium (puppeteer-core of
// tests/console): from signing in to the list showing, against fetching and parsing the same two
// replies in the same page (the floor: what any page needs for that data); and scrolling one page
// per frame through the list, against as many frames without scrolling. Prints one line of JSON.
// Environment: CONSOLE_URL, TOKEN, SERVICES (the count the list must show), RUNS, CHROMIUM.
'use strict';

const puppeteer = require('../tests/console/node_modules/puppeteer-core');

const runs = Number(process.env.RUNS || 5);
const wanted = process.env.SERVICES;

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

async function once(browser) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.evaluateOnNewDocument(() => Object.defineProperty(navigator, 'languages', { get: () => ['en'] }));
  await page.goto(process.env.CONSOLE_URL, { waitUntil: 'load' });
  // The floor: the same two requests, parsed, nothing drawn.
  const floor = await page.evaluate(async (token) => {
    const start = performance.now();
    const headers = { Authorization: 'Bearer ' + token };
    await Promise.all([fetch('/api/services', { headers }).then((r) => r.json()),
      fetch('/api/history', { headers }).then((r) => r.json())]);
    return performance.now() - start;
  }, process.env.TOKEN);
  await page.type('#token-input', process.env.TOKEN);
  const start = Date.now();
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => document.getElementById('count').textContent.startsWith(n + ' services') &&
    document.querySelectorAll('.row').length > 0, { polling: 'raf', timeout: 60000 }, wanted);
  const render = Date.now() - start;
  const rows = await page.$$eval('.row', (r) => r.length);
  // One page down per frame, 100 frames, then 100 frames doing nothing.
  const [scroll, frames] = await page.evaluate(async () => {
    const list = document.getElementById('list');
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    await frame();
    let t = performance.now();
    for (let i = 1; i <= 100; i++) {
      list.scrollTop = i * list.clientHeight * 10;
      await frame();
    }
    const scrolled = performance.now() - t;
    t = performance.now();
    for (let i = 0; i < 100; i++) await frame();
    return [scrolled, performance.now() - t];
  });
  const shown = await page.$$eval('.row', (r) => r.length);
  await page.close();
  return { render, floor, scroll, frames, rows: Math.max(rows, shown) };
}

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'].concat(process.getuid() === 0 ? ['--no-sandbox'] : []),
  });
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await once(browser));
  await browser.close();
  const pick = (k) => median(results.map((r) => r[k]));
  console.log(JSON.stringify({ render: pick('render'), floor: pick('floor'), scroll: pick('scroll'),
    frames: pick('frames'), rows: Math.max(...results.map((r) => r.rows)) }));
})().catch((e) => { console.error(e); process.exit(1); });
