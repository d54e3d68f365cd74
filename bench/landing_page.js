// The landing page in Debian's headless Chromium (puppeteer-core of tests/console): from the
// navigation until every service's row is drawn with its history, against the same page and the
// replies it fetched served as static files (the floor); runs alternate, each in a fresh page.
// Counts the HTTP requests of each view. Prints one line of JSON.
// Environment: LANDING_URL, STATIC_URL, SERVICES (the rows the page must show), RUNS, CHROMIUM.
'use strict';

const puppeteer = require('../tests/console/node_modules/puppeteer-core');

const runs = Number(process.env.RUNS || 5);
const wanted = Number(process.env.SERVICES);

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

// One view of URL: its time until every row shows its history, its requests, and the rows that
// show a history when it ends (all of them, or the view timed out).
async function view(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  let requests = 0;
  page.on('request', (r) => {
    if (/^https?:/.test(r.url())) requests++;
  });
  const start = Date.now();
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  // A row shows its history when its bar has a coloured slot (every service has checks in each
  // of the 48 slots here). Counted only once the rows are all there.
  const shown = () => {
    const rows = document.querySelectorAll('#services .service-item');
    if (rows.length === 0) return 0;
    let withHistory = 0;
    for (const row of rows) {
      const bar = row.querySelector('.uptime');
      if (bar && bar.querySelector('.slot[class*="slot-"]')) withHistory++;
    }
    return withHistory;
  };
  let done = true;
  try {
    await page.waitForFunction(
      (n) => document.querySelectorAll('#services .service-item').length === n &&
        document.querySelectorAll('#services .uptime:has(.slot[class*="slot-"])').length === n,
      { polling: 50, timeout: 600000 }, wanted);
  } catch (e) {
    done = false;
  }
  const ms = Date.now() - start;
  const rows = await page.evaluate(shown);
  await page.close();
  return { ms: done ? ms : null, requests, rows };
}

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    protocolTimeout: 900000,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'].concat(process.getuid() === 0 ? ['--no-sandbox'] : []),
  });
  const ours = [];
  const floor = [];
  for (let i = 0; i < runs; i++) {
    ours.push(await view(browser, process.env.LANDING_URL));
    floor.push(await view(browser, process.env.STATIC_URL));
  }
  await browser.close();
  const times = (rs) => (rs.every((r) => r.ms !== null) ? median(rs.map((r) => r.ms)) : null);
  console.log(JSON.stringify({
    ms: times(ours), floor: times(floor),
    requests: Math.max(...ours.map((r) => r.requests)),
    floorRequests: Math.max(...floor.map((r) => r.requests)),
    rows: Math.min(...ours.map((r) => r.rows)),
  }));
})().catch((e) => { console.error(e); process.exit(1); });
