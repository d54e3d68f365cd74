// Drives the console in Debian's headless Chromium against a running serve, as a person would:
// signs in, publishes, changes, deletes, manages tokens, and looks at what a limited token sees.
// Run by tests/e2e/console_browser_test.cpp, which starts serve and checks the server's side.
//
// Environment: CONSOLE_URL (http://127.0.0.1:PORT/console), ADMIN_TOKEN, LIMITED_TOKEN (limited
// to the container "box"), CHROMIUM, REQUESTS_FILE (every URL the pages asked for is written
// there), SCREENSHOT_DIR (optional: pictures at desktop and phone width).
// Prints one "ok: ..." line per step; any failure ends it with status 1 and the reason.
'use strict';

const fs = require('fs');
const path = require('path');
const puppeteer = require('puppeteer-core');

const url = process.env.CONSOLE_URL;
const admin = process.env.ADMIN_TOKEN;
const limitedToken = process.env.LIMITED_TOKEN;
const shots = process.env.SCREENSHOT_DIR || '';
const requests = [];
const problems = [];

function ok(what) { console.log('ok: ' + what); }
function check(condition, what) {
  if (!condition) throw new Error('failed: ' + what);
  ok(what);
}

async function newPage(browser, languages) {
  const page = await browser.newPage();
  page.on('request', (r) => requests.push(r.url()));
  // Replies with an error status are logged as "Failed to load resource"; the steps expect those.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.evaluateOnNewDocument((langs) => {
    Object.defineProperty(navigator, 'languages', { get: () => langs });
  }, languages);
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

async function signIn(page, secret) {
  await page.waitForSelector('#token-input', { visible: true });
  await page.type('#token-input', secret);
  await page.keyboard.press('Enter');
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

// Waits until the element's text contains `wanted`, or fails naming what it showed.
async function waitText(page, selector, wanted, timeout = 30000) {
  try {
    await page.waitForFunction((s, w) => {
      const e = document.querySelector(s);
      return e && e.textContent.includes(w);
    }, { timeout, polling: 100 }, selector, wanted);
  } catch (e) {
    const shown = await page.$eval(selector, (el) => el.textContent).catch(() => '(missing)');
    throw new Error(`${selector} never showed ${JSON.stringify(wanted)}; it shows ${JSON.stringify(shown)}`);
  }
}

async function clickText(page, selector, label) {
  const handles = await page.$$(selector);
  for (const h of handles) {
    if ((await h.evaluate((e) => e.textContent)) === label) { await h.click(); return; }
  }
  throw new Error(`no ${selector} labelled ${label}`);
}

async function shot(page, name, width, height, fullPage = false) {
  if (!shots) return;
  await page.setViewport({ width, height });
  await new Promise((r) => setTimeout(r, 300));
  await page.screenshot({ path: path.join(shots, name + '.png'), fullPage });
  ok('screenshot ' + name);
}

// Confirms the plan in `box` and checks that a second click cannot start the action again.
async function confirmOnce(page, box) {
  await page.waitForSelector(box + ' .plan', { visible: true });
  const confirm = await page.$(box + ' .actions button.primary');
  await confirm.click();
  const disabled = await confirm.evaluate((b) => b.disabled);
  check(disabled, 'the confirmation cannot be given twice while ' + box + ' works');
  await confirm.click().catch(() => {});
}

async function run() {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--hide-scrollbars']
      .concat(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
  });
  try {
    // ---- both languages have every text the script and the page ask for ----
    let page = await newPage(browser, ['en-US', 'en']);
    const tables = await page.evaluate(() => window.CONSOLE_TEXTS);
    const keys = (o) => Object.keys(o).sort().join(',');
    check(keys(tables.en) === keys(tables['zh-CN']) && keys(tables.en.health) === keys(tables['zh-CN'].health),
      'the Chinese and English tables hold the same texts');
    const source = fs.readFileSync(path.join(__dirname, '../../internal/web/console/console.js'), 'utf8') +
      fs.readFileSync(path.join(__dirname, '../../internal/web/console/console.html'), 'utf8');
    const used = new Set([...source.matchAll(/\bt\('([A-Za-z0-9]+)'|data-t(?:-label)?="([A-Za-z0-9]+)"|, '(tab[A-Za-z]+)'\]|field\('[^']+', '([A-Za-z0-9]+)'/g)]
      .map((m) => m[1] || m[2] || m[3] || m[4]));
    const missing = [...used].filter((k) => !(k in tables.en));
    check(missing.length === 0, 'every text the console uses is in the tables: ' + missing.join(','));

    // ---- a wrong token is refused, in the browser's language ----
    check((await text(page, '#signin-title')) === 'Sign in', 'English when the browser prefers it');
    await signIn(page, 'tsk_' + '0'.repeat(64));
    await waitText(page, '#signin-error', 'The token was refused: unauthorized');
    check(await page.$eval('#app', (e) => e.hidden), 'a wrong token sees nothing of the console');
    check((await page.evaluate(() => sessionStorage.length)) === 0, 'a refused token is not kept');
    await page.close();

    page = await newPage(browser, ['de-DE', 'de']);
    check((await text(page, '#signin-title')) === '登录', 'the landing page\'s language otherwise');
    await page.close();

    // ---- the admin signs in, publishes, watches it run, changes it, deletes it ----
    page = await newPage(browser, ['en-US', 'en']);
    await signIn(page, admin);
    await waitText(page, '#who-name', 'Token: ops (admin)');
    check((await page.evaluate(() => document.cookie)) === '', 'no cookie is set');
    check((await page.evaluate(() => localStorage.length + ' ' + (sessionStorage.getItem('tunnelsmith.console.token') === null)))
      === '0 false', 'the token is kept in the session storage only');
    await waitText(page, '#count', '3 services, 3 shown');
    check((await page.$$('.row')).length === 3, 'the list shows every service');
    await shot(page, 'console-desktop-list', 1280, 900);
    await page.focus('.row[data-name="web-box"] button');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await waitText(page, '#view-detail h2', 'web-edge');
    ok('the keyboard moves through the list and opens a service');
    await page.click('#view-detail button');
    await waitText(page, '#count', '3 services, 3 shown');

    await clickText(page, '#tabs button', 'Publish');
    await page.waitForSelector('#pub-container option');
    const options = await page.$$eval('#pub-container option', (o) => o.map((x) => x.value));
    check(options.join(',') === 'box,edge', 'an admin may publish into every container');
    await page.type('#pub-name', 'shop');
    await page.select('#pub-container', 'box');
    await page.type('#pub-domain', 'shop.example.com');
    await page.$eval('#pub-port', (e) => { e.value = ''; });
    await page.type('#pub-port', '8080');
    await page.waitForSelector('#pub-plan', { visible: true });
    await page.click('#pub-plan');
    await waitText(page, '#publish-box', 'Public port: ');
    check((await text(page, '#publish-box')).includes('Host(`shop.example.com`)'), 'the plan shows the route first');
    await shot(page, 'console-desktop-plan', 1280, 900);
    await confirmOnce(page, '#publish-box');
    await waitText(page, '#publish-box', 'Published and running: https://shop.example.com', 90000);
    ok('publishing is reported done only once the service runs');

    await clickText(page, '#tabs button', 'Services');
    await waitText(page, '#count', '4 services, 4 shown');
    await page.type('#search', 'shop');
    await waitText(page, '#count', '4 services, 1 shown');
    await page.click('.row[data-name="shop"]');
    await waitText(page, '#detail-health', 'running');
    await waitText(page, '#route-state', 'The route matches the record');
    check((await text(page, '#view-detail')).includes('[shop]'), 'the detail shows the frpc section');
    check(!(await text(page, '#view-detail')).includes('frp-token'), 'the frpc section holds no secret');
    await shot(page, 'console-desktop-detail', 1280, 1100);

    await page.waitForSelector('#do-change', { visible: true });
    await page.click('#do-change');
    await page.$eval('#change-domain', (e) => { e.value = ''; });
    await page.type('#change-domain', 'shop2.example.com');
    await page.type('#change-access', '{"headers":{"hsts_seconds":60}}');
    await page.click('#action-box button[type=submit]');
    await waitText(page, '#action-box', 'After: shop2.example.com, local port 8080');
    check((await text(page, '#action-box')).includes('stsSeconds: 60'), 'the plan shows the access middleware');
    await confirmOnce(page, '#action-box');
    await waitText(page, '#action-box', 'Changed, and live: https://shop2.example.com, local port 8080');
    await waitText(page, '#detail-domain', 'shop2.example.com', 10000);
    ok('the changed domain is shown after the read-back');
    await waitText(page, '#view-detail', '"hsts_seconds": 60');
    await waitText(page, '#route-state', 'The route matches the record');
    check((await text(page, '#view-detail')).includes('middlewares shop-'), 'the route shows its access middleware');

    await page.waitForSelector('#do-delete', { visible: true });
    await page.click('#do-delete');
    await waitText(page, '#action-box', 'removes route shop');
    await confirmOnce(page, '#action-box');
    await waitText(page, '#action-box', 'Deleted: the route and the port of shop are gone');
    await waitText(page, '#count', '3 services, ', 10000);

    // An error is shown with the server's text.
    await clickText(page, '#tabs button', 'Publish');
    await page.waitForSelector('#pub-container option');
    await page.type('#pub-name', 'bad');
    await page.type('#pub-domain', 'nodot');
    await page.waitForSelector('#pub-plan', { visible: true });
    await page.click('#pub-plan');
    await waitText(page, '#publish-box', 'Failed: validation failed: invalid domain format: nodot');

    // ---- tokens: made (the secret shown once), listed, revoked ----
    await clickText(page, '#tabs button', 'Tokens');
    await waitText(page, '#token-list', 'ops');
    await page.type('#tok-name', 'ci');
    await page.click('#scope-read');
    await page.click('#token-form button[type=submit]');
    await waitText(page, '#token-box', 'Creates token ci with the scopes read');
    await confirmOnce(page, '#token-box');
    await waitText(page, '#token-box', 'Its secret is shown this once only');
    const secret = await page.$eval('#new-secret', (e) => e.value);
    check(/^tsk_[0-9a-f]{64}$/.test(secret), 'the new secret is shown');
    await page.waitForSelector('#copy-secret', { visible: true });
    await page.click('#copy-secret');
    await waitText(page, '#token-list', 'ci');
    await shot(page, 'console-desktop-tokens', 1280, 900, true);
    fs.writeFileSync(process.env.REQUESTS_FILE + '.secret', secret);
    await page.click('#token-list button[data-token="ci"]');
    await waitText(page, '#token-row-box', 'Revokes token ci');
    await confirmOnce(page, '#token-row-box');
    await waitText(page, '#token-row-box', 'Revoked: ci');

    // ---- the doctor ----
    await clickText(page, '#tabs button', 'Doctor');
    await page.waitForSelector('#doctor-examine', { visible: true });
    await page.click('#doctor-examine');
    await page.waitForFunction(() => /findings|Nothing found/.test(document.getElementById('doctor-result').textContent), { timeout: 30000 });
    ok('the doctor\'s findings are shown');

    // Phone width, in Chinese.
    await page.select('#lang', 'zh-CN');
    await clickText(page, '#tabs button', '服务');
    await page.$eval('#search', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
    await waitText(page, '#count', '共 3 个服务，显示 3 个');
    await shot(page, 'console-phone-list', 390, 844);
    await page.click('.row[data-name="web-box"]');
    await waitText(page, '#detail-health', '运行中');
    await shot(page, 'console-phone-detail', 390, 1400);
    await page.click('#sign-out');
    check((await page.evaluate(() => sessionStorage.getItem('tunnelsmith.console.token'))) === null,
      'signing out forgets the token');
    await page.close();

    // ---- a token limited to the container "box" ----
    page = await newPage(browser, ['en-US', 'en']);
    await signIn(page, limitedToken);
    await waitText(page, '#limits', 'Container box');
    await waitText(page, '#count', '2 services, 2 shown');
    const names = await page.$$eval('.row', (rows) => rows.map((r) => r.dataset.name).sort());
    check(names.join(',') === 'web-box,web-box2', 'a limited token sees its container\'s services only');
    const tabs = await page.$$eval('#tabs button', (b) => b.map((x) => x.textContent));
    check(tabs.join(',') === 'Services,Publish', 'a limited token gets neither the doctor nor the tokens');
    await clickText(page, '#tabs button', 'Publish');
    await page.waitForSelector('#pub-container option');
    const mine = await page.$$eval('#pub-container option', (o) => o.map((x) => x.value));
    check(mine.join(',') === 'box', 'a limited token may publish into its container only');
    const forbidden = await page.evaluate(async (secret) => {
      const r = await fetch('/api/services/web-edge?dry_run=1', { method: 'DELETE', headers: { Authorization: 'Bearer ' + secret } });
      return r.status + ' ' + (await r.json()).error;
    }, limitedToken);
    check(forbidden === '403 token boxer may not act on container edge', 'a limited token may not touch another container: ' + forbidden);
    await clickText(page, '#tabs button', 'Services');
    await waitText(page, '#count', '2 services, 2 shown');
    await page.click('.row[data-name="web-box"]');
    await page.waitForSelector('#do-check', { visible: true });
    await page.click('#do-check');
    await waitText(page, '#action-box', 'Checks web-box now');
    await confirmOnce(page, '#action-box');
    await waitText(page, '#action-box', 'Check result: running');
    await page.close();

    check(problems.length === 0, 'no script errors or policy violations: ' + problems.join(' | '));
  } finally {
    fs.writeFileSync(process.env.REQUESTS_FILE, requests.join('\n') + '\n');
    await browser.close();
  }
}

run().then(() => process.exit(0), (e) => {
  console.error(String(e && e.stack ? e.stack : e));
  console.error('script problems: ' + problems.join(' | '));
  process.exit(1);
});
