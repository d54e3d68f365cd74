// The management console: signs in with an API token (kept in this tab's sessionStorage only and
// sent as a bearer header, never in a URL), shows what the token's scopes allow, and makes every
// change through the API: its dry-run plan first, a confirmation, then the change, reported done
// only once the API and a read-back show it live. Values from the server always go in as text.
'use strict';

(() => {
  const TEXTS = window.CONSOLE_TEXTS;
  const STORAGE_KEY = 'tunnelsmith.console.token';
  const LANG_KEY = 'tunnelsmith.console.lang';
  const SLOTS = 48;
  const SLOT_MS = 30 * 60 * 1000;
  const HEALTH_ORDER = ['running', 'cert_expiring', 'cert_invalid', 'route_error', 'route_missing',
    'app_down', 'tunnel_down', 'frpc_stopped', 'container_down'];
  const SCOPES = ['read', 'deploy', 'change', 'delete', 'check', 'admin'];

  // ---- language -----------------------------------------------------------------------------

  // The landing page's language unless the browser puts English before Chinese.
  function pickLanguage() {
    const saved = sessionStorage.getItem(LANG_KEY);
    if (saved && TEXTS[saved]) return saved;
    for (const l of navigator.languages || [navigator.language || '']) {
      const lower = String(l).toLowerCase();
      if (lower.startsWith('zh')) return 'zh-CN';
      if (lower.startsWith('en')) return 'en';
    }
    return 'zh-CN';
  }
  let lang = pickLanguage();

  function t(key, ...args) {
    const table = TEXTS[lang] || TEXTS['zh-CN'];
    const text = key in table ? table[key] : TEXTS['zh-CN'][key];
    return String(text === undefined ? key : text).replace(/\{(\d)\}/g, (_, i) => String(args[i]));
  }

  function healthLabel(state) {
    if (!state) return t('unchecked');
    const table = (TEXTS[lang] || TEXTS['zh-CN']).health;
    return table[state] || state;
  }

  function applyTexts() {
    document.documentElement.lang = lang;
    document.querySelectorAll('[data-t]').forEach((el) => { el.textContent = t(el.dataset.t); });
    document.querySelectorAll('[data-t-label]').forEach((el) => {
      el.setAttribute('aria-label', t(el.dataset.tLabel));
    });
    document.title = 'Tunnelsmith ' + t('console');
  }

  // ---- small DOM helpers --------------------------------------------------------------------

  // h('button', {class: 'x', onclick: f}, 'text', child): text children become text nodes.
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = String(v);
      else el.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat()) {
      if (c === undefined || c === null || c === false) continue;
      el.appendChild(typeof c === 'object' ? c : document.createTextNode(String(c)));
    }
    return el;
  }
  const $ = (id) => document.getElementById(id);

  function fmtTime(text) {
    const at = Date.parse(text || '');
    if (Number.isNaN(at)) return t('never');
    return new Date(at).toLocaleString(lang);
  }

  function ago(text, now) {
    const at = Date.parse(text || '');
    if (Number.isNaN(at)) return t('never');
    const minutes = Math.max(0, Math.floor((now - at) / 60000));
    if (minutes < 1) return t('justNow');
    if (minutes < 120) return t('minutesAgo', minutes);
    if (minutes < 48 * 60) return t('hoursAgo', Math.floor(minutes / 60));
    return t('daysAgo', Math.floor(minutes / 1440));
  }

  // ---- the API ------------------------------------------------------------------------------

  let token = sessionStorage.getItem(STORAGE_KEY) || '';
  let me = null;  // GET /api/whoami's token

  class ApiError extends Error {
    constructor(message, status) { super(message); this.status = status; }
  }

  // One request with the bearer token; the server's own error text on failure.
  async function api(method, path, body) {
    const headers = { Accept: 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let response;
    try {
      response = await fetch(path, {
        method, headers, body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store', credentials: 'omit', redirect: 'error', referrerPolicy: 'no-referrer',
      });
    } catch (e) {
      throw new ApiError(String(e && e.message ? e.message : e), 0);
    }
    const text = await response.text();
    let data = null;
    try { data = JSON.parse(text); } catch (e) { data = null; }
    if (!response.ok || (data && data.success === false)) {
      const message = data && data.error ? data.error : (text.trim() || response.status + ' ' + response.statusText);
      if (response.status === 401 && me) endSession(message);
      throw new ApiError(message, response.status);
    }
    return data || {};
  }

  const enc = encodeURIComponent;
  const has = (scope) => !!me && (me.scopes.includes(scope) || me.scopes.includes('admin'));
  const limited = () => !!me && !!(me.services || me.containers || me.domains);
  const canList = () => !!me && (!protectReads || has('read'));
  let protectReads = false;

  // ---- sign-in ------------------------------------------------------------------------------

  async function signIn(secret) {
    token = secret;
    const who = await api('GET', '/api/whoami');
    me = who.token;
    protectReads = !!who.protect_reads;
    sessionStorage.setItem(STORAGE_KEY, token);
  }

  function endSession(message) {
    token = '';
    me = null;
    sessionStorage.removeItem(STORAGE_KEY);
    $('app').hidden = true;
    $('who').hidden = true;
    $('signin').hidden = false;
    $('signin-error').textContent = message ? t('sessionEnded', message) : '';
    $('token-input').value = '';
    $('token-input').focus();
  }

  function showApp() {
    $('signin').hidden = true;
    $('app').hidden = false;
    $('who').hidden = false;
    $('who-name').textContent = t('signedInAs', me.name, me.scopes.join(', '));
    const limits = [];
    if (me.services) limits.push(t('fieldName') + ' ' + me.services);
    if (me.containers) limits.push(t('fieldContainer') + ' ' + me.containers);
    if (me.domains) limits.push(t('fieldDomain') + ' *.' + me.domains);
    $('limits').textContent = t('limitsNote', limits.length ? limits.join('; ') : t('noLimits'));
    buildTabs();
    show(canList() ? 'services' : has('deploy') ? 'publish' : 'doctor');
  }

  // ---- views --------------------------------------------------------------------------------

  const views = ['services', 'detail', 'publish', 'doctor', 'tokens'];
  let current = '';

  function tabsAllowed() {
    const tabs = [];
    if (canList()) tabs.push(['services', 'tabServices']);
    if (has('deploy')) tabs.push(['publish', 'tabPublish']);
    if (has('check') && !limited()) tabs.push(['doctor', 'tabDoctor']);
    if (has('admin') && !limited()) tabs.push(['tokens', 'tabTokens']);
    return tabs;
  }

  function buildTabs() {
    const nav = $('tabs');
    nav.replaceChildren(...tabsAllowed().map(([view, key]) =>
      h('button', { type: 'button', id: 'tab-' + view, 'data-view': view, onclick: () => show(view) }, t(key))));
    markTab();
  }

  function markTab() {
    $('tabs').querySelectorAll('button').forEach((b) => {
      if (b.dataset.view === current || (current === 'detail' && b.dataset.view === 'services')) {
        b.setAttribute('aria-current', 'page');
      } else {
        b.removeAttribute('aria-current');
      }
    });
  }

  function show(view, arg) {
    current = view;
    for (const v of views) $('view-' + v).hidden = v !== view;
    markTab();
    if (view === 'services') loadServices();
    if (view === 'detail') openDetail(arg);
    if (view === 'publish') buildPublish();
    if (view === 'doctor') buildDoctor();
    if (view === 'tokens') buildTokens();
  }

  // ---- the health bar (as the landing page draws it) -----------------------------------------

  function badness(state) {
    const rank = HEALTH_ORDER.indexOf(state);
    return rank < 0 ? HEALTH_ORDER.length : rank;
  }

  // The worst state of each of the 48 half-hour slots ending now; null where nothing was checked.
  function slotStates(day) {
    const slots = day && Array.isArray(day.slots) ? day.slots : [];
    const worst = new Array(SLOTS).fill(null);
    for (let i = 0; i < SLOTS; i++) {
      for (const state of Array.isArray(slots[i]) ? slots[i] : []) {
        if (worst[i] === null || badness(state) > badness(worst[i])) worst[i] = state;
      }
    }
    return worst;
  }

  function clock(ms) {
    const d = new Date(ms);
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }

  function bar(day, now) {
    const el = h('span', { class: 'uptime', role: 'img', 'aria-label': t('bar24h') });
    const start = now - SLOTS * SLOT_MS;
    slotStates(day).forEach((worst, i) => {
      const from = start + i * SLOT_MS;
      el.appendChild(h('span', {
        class: 'slot' + (worst ? ' slot-' + worst : ''),
        title: clock(from) + '–' + clock(from + SLOT_MS) + ' ' + (worst ? healthLabel(worst) : t('slotNone')),
      }));
    });
    return el;
  }

  // The list's bars are drawn on a canvas each: one element instead of 48, so that scrolling
  // through thousands of rows stays within a frame. The colours are the style sheet's.
  let slotColours = null;
  function colourOf(state) {
    if (!slotColours) {
      const css = getComputedStyle(document.documentElement);
      const v = (name) => css.getPropertyValue(name).trim();
      slotColours = { none: v('--slot-none'), running: v('--slot-ok'), cert_expiring: v('--slot-warn'),
        cert_invalid: v('--slot-route'), route_missing: v('--slot-route'), route_error: v('--slot-route'),
        app_down: v('--slot-down'), tunnel_down: v('--slot-down'), frpc_stopped: v('--slot-down'),
        container_down: v('--slot-down') };
    }
    return slotColours[state] || (state ? slotColours.app_down : slotColours.none);
  }

  let barWidth = 0;
  // Puts a service's day on a bar canvas: its states, its summary for screen readers, its drawing.
  function fillBar(canvas, day) {
    const worst = slotStates(day);
    const counts = {};
    for (const state of worst) {
      const label = state ? healthLabel(state) : t('slotNone');
      counts[label] = (counts[label] || 0) + 1;
    }
    const summary = Object.entries(counts).map(([label, n]) => label + ' ' + n).join(', ');
    canvas.setAttribute('aria-label', t('bar24h') + ': ' + summary);
    canvas.dataset.states = worst.map((x) => x || '').join(',');
    if (barWidth) drawBar(canvas);
  }

  function drawBar(canvas) {
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(barWidth * ratio);
    canvas.height = Math.round(16 * ratio);
    const ctx = canvas.getContext('2d');
    const states = canvas.dataset.states.split(',');
    const step = canvas.width / SLOTS;
    const gap = Math.max(1, Math.round(ratio));
    for (let i = 0; i < SLOTS; i++) {
      ctx.fillStyle = colourOf(states[i]);
      ctx.fillRect(Math.round(i * step), 0, Math.max(1, Math.round(step) - gap), canvas.height);
    }
  }

  function badge(state) {
    return h('span', { class: 'badge health-' + (state || 'unknown') }, healthLabel(state));
  }

  // ---- services: a virtualised list ---------------------------------------------------------

  let services = [];  // as GET /api/services gives them, newest first
  let history = {};   // GET /api/history's services
  let shown = [];     // after search and sort
  const rendered = new Map();  // index in `shown` -> row element
  let rowHeight = 64;
  let focusIndex = 0;
  let loadCount = 0;

  async function loadServices() {
    const load = ++loadCount;
    $('count').textContent = t('loading');
    try {
      const [list, days] = await Promise.all([
        api('GET', '/api/services'),
        api('GET', '/api/history').catch(() => ({ services: {} })),
      ]);
      if (load !== loadCount) return;
      services = Array.isArray(list.services) ? list.services : [];
      history = days && days.services && typeof days.services === 'object' ? days.services : {};
      refilter();
    } catch (e) {
      if (load === loadCount) $('count').textContent = t('loadFailed', e.message);
    }
  }

  function refilter() {
    const query = $('search').value.trim().toLowerCase();
    const sort = $('sort').value;
    shown = query
      ? services.filter((s) => String(s.name).toLowerCase().includes(query) ||
          String(s.domain).toLowerCase().includes(query) ||
          String(s.container_name).toLowerCase().includes(query))
      : services.slice();
    if (sort === 'state') {
      shown.sort((a, b) => stateRank(b) - stateRank(a) || String(a.name).localeCompare(String(b.name)));
    } else if (sort === 'name') {
      shown.sort((a, b) => String(a.name).localeCompare(String(b.name)));
    }
    $('count').textContent = services.length === 0 ? t('noServices') : t('count', services.length, shown.length);
    focusIndex = Math.min(focusIndex, Math.max(0, shown.length - 1));
    for (const row of rendered.values()) spare.push(row);
    rendered.clear();
    $('list-spacer').style.height = (shown.length * rowHeight) + 'px';
    renderRows();
  }

  // Problems first: unknown states and those without a check count as the worst but one.
  function stateRank(s) {
    const state = s.frpc_status || '';
    if (!state) return HEALTH_ORDER.length - 0.5;
    return badness(state);
  }

  function onResize() {
    barWidth = 0;
    measureRow();
    renderRows();
  }

  function measureRow() {
    const value = parseFloat(getComputedStyle($('list')).getPropertyValue('--row'));
    const next = Number.isFinite(value) && value > 0 ? value : 64;
    if (next !== rowHeight) {
      rowHeight = next;
      refilter();
    }
  }

  // A row element: made once, then given to whichever service scrolls into view.
  // Each row is a list item holding one button, so that it reads as both.
  function newRow() {
    return h('div', { class: 'row', role: 'listitem' },
      h('button', { type: 'button', class: 'row-button' },
        h('span', { class: 'name' }), h('span', { class: 'domain' }), h('span', { class: 'container' }),
        h('span', { class: 'badge' }), h('canvas', { class: 'uptime-canvas', role: 'img', height: 16 })));
  }

  function bindRow(row, i) {
    const s = shown[i];
    const button = row.firstChild;
    const [name, domain, container, state, canvas] = button.children;
    row.setAttribute('aria-setsize', shown.length);
    row.setAttribute('aria-posinset', i + 1);
    button.tabIndex = i === focusIndex ? 0 : -1;
    row.dataset.index = i;
    row.dataset.name = s.name;
    name.textContent = s.name;
    domain.textContent = s.domain;
    container.textContent = s.container_name;
    state.className = 'badge health-' + (s.frpc_status || 'unknown');
    state.textContent = healthLabel(s.frpc_status);
    fillBar(canvas, Object.prototype.hasOwnProperty.call(history, s.name) ? history[s.name] : null);
    row.style.top = (i * rowHeight) + 'px';
    return row;
  }

  const spare = [];  // row elements out of view, to be bound again

  // Only the rows in view (and a few around them) exist in the document.
  function renderRows() {
    const list = $('list');
    const first = Math.max(0, Math.floor(list.scrollTop / rowHeight) - 5);
    const last = Math.min(shown.length, Math.ceil((list.scrollTop + list.clientHeight) / rowHeight) + 5);
    for (const [i, row] of rendered) {
      if ((i < first || i >= last) && i !== focusIndex) {
        spare.push(row);
        rendered.delete(i);
      }
    }
    const fragment = document.createDocumentFragment();
    for (let i = first; i < last; i++) {
      if (!rendered.has(i)) {
        const reused = spare.pop();
        rendered.set(i, bindRow(reused || newRow(), i));
        if (!reused) fragment.appendChild(rendered.get(i));
      }
    }
    list.appendChild(fragment);
    for (const row of spare.splice(0)) row.remove();
    // The bars' width is known once a row is laid out; the same for every row until a resize.
    const any = list.querySelector('.uptime-canvas');
    if (any && !barWidth && any.clientWidth) {
      barWidth = any.clientWidth;
      list.querySelectorAll('.uptime-canvas').forEach(drawBar);
    }
  }

  let scheduled = false;
  function onScroll() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => { scheduled = false; renderRows(); });
  }

  // Arrow keys, Home, End, Page Up and Page Down move through the whole list, not only the rows
  // that exist in the document.
  function onListKey(e) {
    if (!shown.length) return;
    const page = Math.max(1, Math.floor($('list').clientHeight / rowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    let next = focusIndex;
    if (e.key in moves) next = focusIndex + moves[e.key];
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = shown.length - 1;
    else return;
    e.preventDefault();
    focusRow(Math.max(0, Math.min(shown.length - 1, next)));
  }

  function focusRow(i) {
    const list = $('list');
    const old = rendered.get(focusIndex);
    if (old) old.firstChild.tabIndex = -1;
    focusIndex = i;
    const top = i * rowHeight;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + rowHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + rowHeight - list.clientHeight;
    renderRows();
    const row = rendered.get(i);
    if (row) { row.firstChild.tabIndex = 0; row.firstChild.focus({ preventScroll: true }); }
  }

  // ---- actions: plan, confirm, change, make sure it is live ----------------------------------

  // Runs one action in `box`: `plan()` asks the API for the dry run and returns the elements that
  // show it; after the confirmation `run()` makes the change and `verify(result, progress)`
  // waits until it is live and returns the text that says so. Nothing can be started twice.
  function action(box, spec) {
    if (box.dataset.busy === '1') return;
    box.dataset.busy = '1';
    const status = h('p', { role: 'status', 'aria-live': 'polite' }, t('planning'));
    box.replaceChildren(status);
    const finish = () => { delete box.dataset.busy; if (spec.onIdle) spec.onIdle(); };
    const fail = (e) => {
      box.replaceChildren(h('p', { class: 'error', role: 'alert' }, t('failed', e.message)),
        h('button', { type: 'button', onclick: () => { box.replaceChildren(); finish(); } }, t('cancel')));
      finish();
    };
    spec.plan().then((shownPlan) => {
      const confirm = h('button', { type: 'button', class: spec.danger ? 'primary danger' : 'primary' }, t('confirm'));
      const cancel = h('button', { type: 'button' }, t('cancel'));
      const heading = h('h4', { tabindex: '-1' }, t('planTitle'));
      box.replaceChildren(h('div', { class: 'plan' }, heading, shownPlan), h('div', { class: 'actions' }, confirm, cancel));
      heading.focus();
      cancel.addEventListener('click', () => { box.replaceChildren(); finish(); });
      confirm.addEventListener('click', async () => {
        confirm.disabled = true;
        cancel.disabled = true;
        box.setAttribute('aria-busy', 'true');
        const started = Date.now();
        const progress = h('p', { role: 'status', 'aria-live': 'polite' }, t('working', 0));
        box.appendChild(progress);
        const timer = setInterval(() => {
          const key = progress.dataset.phase === 'verify' ? 'verifying' : progress.dataset.phase || 'working';
          progress.textContent = t(key, Math.round((Date.now() - started) / 1000));
        }, 1000);
        try {
          const result = await spec.run();
          progress.dataset.phase = 'verify';
          progress.textContent = t('verifying', Math.round((Date.now() - started) / 1000));
          const done = await spec.verify(result, progress);
          clearInterval(timer);
          box.removeAttribute('aria-busy');
          const notice = h('p', { class: done.ok === false ? 'notice bad' : 'notice', role: 'status', tabindex: '-1' }, done.text);
          box.replaceChildren(notice);
          if (done.extra) box.appendChild(done.extra);
          notice.focus();
          finish();
          if (spec.after) spec.after(result);
        } catch (e) {
          clearInterval(timer);
          box.removeAttribute('aria-busy');
          fail(e);
        }
      });
    }).catch(fail);
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function pre(text) { return h('pre', {}, text); }

  function planSection(title, body) {
    return body ? [h('h4', {}, title), pre(body)] : [];
  }

  // ---- service detail -----------------------------------------------------------------------

  async function openDetail(name) {
    const view = $('view-detail');
    const back = h('button', { type: 'button', onclick: () => show('services') }, t('back'));
    const title = h('h2', { tabindex: '-1' }, name);
    view.replaceChildren(back, title, h('p', { class: 'muted' }, t('loading')));
    title.focus();
    let reply;
    try {
      reply = await api('GET', '/api/services/' + enc(name));
    } catch (e) {
      view.replaceChildren(back, title, h('p', { class: 'error', role: 'alert' }, t('loadFailed', e.message)));
      return;
    }
    const s = reply.service;
    const now = Date.now();
    const health = reply.health || {};
    const box = h('div', { class: 'action-box', id: 'action-box' });
    const buttons = [];
    if (has('check')) buttons.push(h('button', { type: 'button', id: 'do-check', onclick: () => checkNow(s, box) }, t('checkNow')));
    if (has('change')) buttons.push(h('button', { type: 'button', id: 'do-change', onclick: () => changeForm(s, box) }, t('change')));
    if (has('delete')) buttons.push(h('button', { type: 'button', id: 'do-delete', class: 'danger', onclick: () => deleteService(s, box) }, t('remove')));
    const parts = [back, title,
      h('dl', { class: 'fields' },
        h('dt', {}, t('fieldDomain')), h('dd', { id: 'detail-domain' }, s.domain),
        h('dt', {}, t('fieldContainer')), h('dd', {}, s.container_name),
        h('dt', {}, t('fieldLocalPort')), h('dd', { id: 'detail-port' }, s.local_port),
        h('dt', {}, t('fieldRemotePort')), h('dd', {}, s.remote_port),
        h('dt', {}, t('fieldStatus')), h('dd', {}, s.status),
        h('dt', {}, t('fieldHealth')), h('dd', { id: 'detail-health' }, badge(health.state || s.frpc_status)),
        h('dt', {}, t('fieldLastCheck')), h('dd', {}, ago(health.last_check || s.last_check, now)),
        h('dt', {}, t('fieldCreated')), h('dd', {}, fmtTime(s.created_at))),
      h('div', { class: 'detail-bar' }, bar(history[s.name] || null, now)),
    ];
    if (buttons.length) parts.push(h('h3', {}, t('actions')), h('div', { class: 'actions' }, buttons), box);
    const checks = h('div', { class: 'table-wrap' }, h('p', { class: 'muted' }, t('loading')));
    const audit = h('div', { class: 'table-wrap' }, h('p', { class: 'muted' }, t('loading')));
    const config = h('div', {}, h('p', { class: 'muted' }, t('loading')));
    parts.push(h('h3', {}, t('checksTitle')), checks, h('h3', {}, t('auditTitle')), audit,
      h('h3', {}, t('frpcTitle')), config);
    view.replaceChildren(...parts);
    title.focus();

    api('GET', '/api/services/' + enc(name) + '/checks?hours=24').then((r) => {
      const rows = (r.checks || []).slice().reverse().slice(0, 100);
      checks.replaceChildren(rows.length ? table([t('colTime'), t('colState'), t('colDetail'), t('colLatency')],
        rows.map((c) => [fmtTime(c.checked_at), badge(c.state), c.detail, c.latency_ms === null ? '' : c.latency_ms + ' ms'])) : h('p', { class: 'muted' }, t('none')));
    }).catch((e) => checks.replaceChildren(h('p', { class: 'error' }, t('loadFailed', e.message))));
    if (!has('read')) {
      audit.replaceChildren(h('p', { class: 'muted' }, t('needsRead')));
      config.replaceChildren(h('p', { class: 'muted' }, t('needsRead')));
      return;
    }
    api('GET', '/api/services/' + enc(name) + '/audit').then((r) => {
      const rows = r.entries || [];
      audit.replaceChildren(rows.length ? table([t('colTime'), t('colAction'), t('colState'), t('colMessage')],
        rows.map((e) => [fmtTime(e.created_at), e.action, e.status, e.message])) : h('p', { class: 'muted' }, t('none')));
    }).catch((e) => audit.replaceChildren(h('p', { class: 'error' }, t('loadFailed', e.message))));
    api('GET', '/api/services/' + enc(name) + '/config').then((r) => {
      const routes = r.routes || {};
      const parts2 = [pre(r.frpc_section || ''), h('h3', {}, t('accessTitle')),
        pre(r.access && Object.keys(r.access).length ? JSON.stringify(r.access, null, 2) : t('none')),
        h('h3', {}, t('routesTitle')), h('p', { class: 'muted small' }, t('routeStore', routes.store || ''))];
      if (!routes.keeps_routes) {
        parts2.push(h('p', {}, t('routeNone')));
      } else {
        const same = routes.found && JSON.stringify(routes.found) === JSON.stringify(routes.expected);
        parts2.push(h('p', { class: same ? 'notice' : 'notice bad', id: 'route-state' },
          !routes.found ? t('routeMissing') : same ? t('routeMatches') : t('routeDiffers')));
        parts2.push(h('h4', {}, t('routeFound')), pre(routes.found ? routeText(routes.found) : t('none')));
        if (!same) parts2.push(h('h4', {}, t('routeExpected')), pre(routeText(routes.expected)));
      }
      config.replaceChildren(...parts2);
    }).catch((e) => config.replaceChildren(h('p', { class: 'error' }, t('loadFailed', e.message))));
  }

  function routeText(e) {
    return 'router ' + e.name + ': rule ' + e.rule + ', service ' + e.service + ', tls.certResolver ' +
      e.cert_resolver + ((e.middlewares || []).length ? ', middlewares ' + e.middlewares.join(', ') : '') +
      '\nservice ' + e.name + ': ' + (e.urls || []).join(', ');
  }

  function table(headings, rows) {
    return h('table', {},
      h('thead', {}, h('tr', {}, headings.map((x) => h('th', { scope: 'col' }, x)))),
      h('tbody', {}, rows.map((r) => h('tr', {}, r.map((c) => h('td', {}, c))))));
  }

  function checkNow(s, box) {
    const path = '/api/services/' + enc(s.name) + '/check';
    action(box, {
      plan: () => api('POST', path + '?dry_run=1').then(() => h('p', {}, t('planCheck', s.name))),
      run: () => api('POST', path),
      verify: async (r) => ({ ok: r.check.state === 'running', text: t('checked', healthLabel(r.check.state), r.check.detail) }),
      after: () => setTimeout(() => { if (current === 'detail') openDetail(s.name); }, 1500),
    });
  }

  function changeForm(s, box) {
    if (box.dataset.busy === '1') return;
    const domain = h('input', { type: 'text', id: 'change-domain', value: s.domain, autocomplete: 'off' });
    const port = h('input', { type: 'number', id: 'change-port', value: s.local_port, min: 1, max: 65535 });
    const access = h('textarea', { id: 'change-access', rows: 3, spellcheck: 'false', 'aria-describedby': 'change-access-help' });
    const invalid = h('p', { class: 'error', role: 'alert' });
    const form = h('form', { novalidate: true },
      h('label', { for: 'change-domain' }, t('newDomain')), domain,
      h('label', { for: 'change-port' }, t('newLocalPort')), port,
      h('label', { for: 'change-access' }, t('accessLabel')), access,
      h('p', { class: 'muted small', id: 'change-access-help' }, t('accessHelp')), invalid,
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, t('showPlan'))));
    box.replaceChildren(form);
    domain.focus();
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const body = {};
      if (domain.value.trim() !== s.domain) body.domain = domain.value.trim();
      if (Number(port.value) !== s.local_port) body.local_port = Number(port.value);
      invalid.textContent = '';
      if (access.value.trim()) {
        try {
          body.access = JSON.parse(access.value);
        } catch (err) {
          invalid.textContent = t('invalidJson', err.message);
          return;
        }
      }
      const path = '/api/services/' + enc(s.name);
      action(box, {
        plan: () => api('PATCH', path + '?dry_run=1', body).then((r) => {
          const p = r.plan;
          return h('div', {}, h('p', {}, t('planBefore', p.before.domain, p.before.local_port)),
            h('p', {}, t('planAfter', p.after.domain, p.after.local_port)),
            planSection(t('planTraefik'), p.traefik_entries), planSection(t('planFrpc'), p.frpc_ini),
            planSection(t('planCommands'), (p.commands || []).join('\n')));
        }),
        run: () => api('PATCH', path, body),
        // The API answers once the new route is in the store; the read-back shows the record.
        verify: async (r) => {
          const back = await api('GET', path);
          const live = back.service.domain === r.service.domain && back.service.local_port === r.service.local_port;
          return { ok: live, text: t('changedLive', back.service.domain, back.service.local_port) };
        },
        after: () => setTimeout(() => { if (current === 'detail') openDetail(s.name); }, 1500),
      });
    });
  }

  function deleteService(s, box) {
    const path = '/api/services/' + enc(s.name);
    action(box, {
      danger: true,
      plan: () => api('DELETE', path + '?dry_run=1').then((r) =>
        h('p', {}, t('planDelete', r.plan.container, r.plan.remove_route, r.plan.release_port))),
      run: () => api('DELETE', path),
      verify: async () => {
        try {
          await api('GET', path);
          return { ok: false, text: t('failed', s.name) };
        } catch (e) {
          if (e.status !== 404) throw e;
          return { text: t('deletedLive', s.name) };
        }
      },
      after: () => setTimeout(() => { if (current === 'detail') show('services'); }, 1500),
    });
  }

  // ---- publish ------------------------------------------------------------------------------

  function field(id, key, input) {
    input.id = id;
    return [h('label', { for: id }, t(key)), input];
  }

  async function buildPublish() {
    const view = $('view-publish');
    const select = h('select', { id: 'pub-container' });
    const name = h('input', { type: 'text', autocomplete: 'off', spellcheck: 'false' });
    const domain = h('input', { type: 'text', autocomplete: 'off', spellcheck: 'false' });
    const port = h('input', { type: 'number', min: 1, max: 65535, value: 8080 });
    const note = h('p', { class: 'error', role: 'alert' });
    const box = h('div', { class: 'action-box', id: 'publish-box' });
    const submit = h('button', { type: 'submit', class: 'primary', id: 'pub-plan' }, t('showPlan'));
    const form = h('form', { novalidate: true },
      h('div', { class: 'form-grid' },
        h('div', {}, field('pub-name', 'fieldName', name)),
        h('div', {}, h('label', { for: 'pub-container' }, t('fieldContainer')), select),
        h('div', {}, field('pub-domain', 'fieldDomain', domain)),
        h('div', {}, field('pub-port', 'fieldLocalPort', port))),
      note, h('div', { class: 'actions' }, submit));
    view.replaceChildren(h('h2', {}, t('publishTitle')), h('p', { class: 'muted' }, t('publishHelp')), form, box);
    try {
      const r = await api('GET', '/api/containers');
      const containers = r.containers || [];
      select.replaceChildren(...containers.map((c) => h('option', { value: c.name }, c.name + (c.state && c.state !== 'RUNNING' ? ' (' + c.state + ')' : ''))));
      if (!containers.length) note.textContent = t('noContainers');
    } catch (e) {
      note.textContent = t('containersFailed', e.message);
    }
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const body = { service_name: name.value.trim(), container_name: select.value, domain: domain.value.trim(), local_port: Number(port.value) };
      action(box, {
        onIdle: () => { submit.disabled = false; },
        plan: () => {
          submit.disabled = true;
          return api('POST', '/api/services?dry_run=1', body).then((r) => {
            const p = r.plan;
            return h('div', {}, h('p', {}, t('planRemotePort', p.remote_port)), planSection(t('planTraefik'), p.traefik_entries),
              planSection(t('planFrpc'), p.frpc_ini), planSection(t('planCommands'), (p.commands || []).join('\n')));
          });
        },
        run: () => api('POST', '/api/services', body),
        verify: (r, progress) => waitRunning(r.service, progress),
        after: () => { services = []; },
      });
    });
  }

  // After a deployment the route is in place (the API said so); "running" needs the first health
  // check, made now when the token may check, or the checker's next round otherwise.
  async function waitRunning(service, progress) {
    const started = Date.now();
    let state = '';
    let detail = '';
    progress.dataset.phase = 'waitingHealth';
    for (let i = 0; i < 30; i++) {
      try {
        if (has('check')) {
          const r = await api('POST', '/api/services/' + enc(service.name) + '/check');
          state = r.check.state;
          detail = r.check.detail;
        } else {
          const r = await api('GET', '/api/services/' + enc(service.name));
          state = r.health ? r.health.state : '';
        }
      } catch (e) {
        // The deployment itself succeeded; only its health could not be learnt.
        return { ok: false, text: t('publishedUnchecked', service.domain, e.message) };
      }
      if (state === 'running') return { text: t('published', service.domain) };
      progress.textContent = t('waitingHealth', Math.round((Date.now() - started) / 1000));
      await sleep(2000);
    }
    return { ok: false, text: t('notLiveYet', healthLabel(state) + (detail ? ' — ' + detail : '')) };
  }

  // ---- doctor -------------------------------------------------------------------------------

  function findingsList(findings) {
    if (!findings.length) return h('p', { class: 'notice' }, t('findingsNone'));
    return h('div', {}, h('p', {}, t('findingsCount', findings.length)),
      h('ul', {}, findings.map((f) => h('li', {}, h('strong', {}, f.kind), ' ', (f.names || []).join(', '), ': ', f.action))));
  }

  function buildDoctor() {
    const view = $('view-doctor');
    const result = h('div', { id: 'doctor-result', 'aria-live': 'polite' });
    const box = h('div', { class: 'action-box', id: 'doctor-box' });
    const examine = h('button', { type: 'button', class: 'primary', id: 'doctor-examine' }, t('examine'));
    const buttons = [examine];
    if (has('admin')) {
      buttons.push(h('button', { type: 'button', id: 'doctor-fix', onclick: () => action(box, {
        plan: () => api('POST', '/api/doctor/fix?dry_run=1').then((r) => h('div', {}, h('p', {}, t('planFix', (r.findings || []).length)), findingsList(r.findings || []))),
        run: () => api('POST', '/api/doctor/fix'),
        // Done is what a fresh examination shows, not what the repair hoped for.
        verify: async () => {
          const again = await api('GET', '/api/doctor');
          const left = again.findings || [];
          result.replaceChildren(findingsList(left));
          return { ok: left.length === 0, text: t('fixedRemaining', left.length) };
        },
      }) }, t('fix')));
    }
    examine.addEventListener('click', async () => {
      if (examine.disabled) return;
      examine.disabled = true;
      examine.setAttribute('aria-busy', 'true');
      result.replaceChildren(h('p', {}, t('loading')));
      try {
        const r = await api('GET', '/api/doctor');
        result.replaceChildren(findingsList(r.findings || []));
      } catch (e) {
        result.replaceChildren(h('p', { class: 'error', role: 'alert' }, t('failed', e.message)));
      }
      examine.disabled = false;
      examine.removeAttribute('aria-busy');
    });
    view.replaceChildren(h('h2', {}, t('doctorTitle')), h('p', { class: 'muted' }, t('doctorHelp')),
      h('div', { class: 'actions' }, buttons), box, result);
  }

  // ---- tokens -------------------------------------------------------------------------------

  async function buildTokens() {
    const view = $('view-tokens');
    const listBox = h('div', { class: 'table-wrap', id: 'token-list' }, h('p', {}, t('loading')));
    const rowBox = h('div', { class: 'action-box', id: 'token-row-box' });
    const box = h('div', { class: 'action-box', id: 'token-box' });
    const name = h('input', { type: 'text', autocomplete: 'off', spellcheck: 'false' });
    const services = h('input', { type: 'text', autocomplete: 'off' });
    const containers = h('input', { type: 'text', autocomplete: 'off' });
    const domains = h('input', { type: 'text', autocomplete: 'off' });
    const expires = h('input', { type: 'text', autocomplete: 'off' });
    const checks = SCOPES.map((scope) => h('input', { type: 'checkbox', value: scope, id: 'scope-' + scope }));
    const form = h('form', { novalidate: true, id: 'token-form' },
      h('div', { class: 'form-grid' },
        h('div', {}, field('tok-name', 'tokenName', name)),
        h('div', {}, field('tok-expires', 'expires', expires)),
        h('div', {}, field('tok-services', 'limitServices', services)),
        h('div', {}, field('tok-containers', 'limitContainers', containers)),
        h('div', {}, field('tok-domains', 'limitDomains', domains))),
      h('fieldset', {}, h('legend', {}, t('scopes')),
        checks.map((c) => h('label', { for: c.id }, c, c.value))),
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, t('createToken'))));
    view.replaceChildren(h('h2', {}, t('tokensTitle')), listBox, rowBox, h('h3', {}, t('createToken')), form, box);

    const refresh = async () => {
      try {
        const r = await api('GET', '/api/tokens');
        const tokens = r.tokens || [];
        listBox.replaceChildren(tokens.length ? table([t('tokenName'), t('colScopes'), t('colLimits'), t('colExpires'), t('colLastUsed'), ''],
          tokens.map((tk) => [tk.name, tk.scopes.join(', '),
            [tk.services, tk.containers, tk.domains].filter(Boolean).join('; ') || t('noLimits'),
            tk.expires_at ? fmtTime(tk.expires_at) : t('never'), tk.last_used_at ? fmtTime(tk.last_used_at) : t('never'),
            h('button', { type: 'button', class: 'danger', 'data-token': tk.name, onclick: () => revoke(tk.name) }, t('revoke'))]))
          : h('p', { class: 'muted' }, t('noTokens')));
        return tokens;
      } catch (e) {
        listBox.replaceChildren(h('p', { class: 'error', role: 'alert' }, t('loadFailed', e.message)));
        return null;
      }
    };
    const revoke = (tokenName) => action(rowBox, {
      danger: true,
      plan: () => api('DELETE', '/api/tokens/' + enc(tokenName) + '?dry_run=1').then(() => h('p', {}, t('planRevoke', tokenName))),
      run: () => api('DELETE', '/api/tokens/' + enc(tokenName)),
      verify: async () => {
        const left = await refresh();
        const gone = !!left && !left.some((tk) => tk.name === tokenName);
        return { ok: gone, text: gone ? t('revoked', tokenName) : t('failed', tokenName) };
      },
    });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const body = { name: name.value.trim(), scopes: checks.filter((c) => c.checked).map((c) => c.value) };
      if (services.value.trim()) body.services = services.value.trim();
      if (containers.value.trim()) body.containers = containers.value.trim();
      if (domains.value.trim()) body.domains = domains.value.trim();
      if (expires.value.trim()) body.expires = expires.value.trim();
      action(box, {
        plan: () => api('POST', '/api/tokens?dry_run=1', body).then((r) => h('p', {}, t('planCreateToken', r.plan.create.name, r.plan.create.scopes.join(', ')))),
        run: () => api('POST', '/api/tokens', body),
        verify: async (r) => {
          await refresh();
          const secret = h('input', { type: 'text', readonly: true, id: 'new-secret', value: r.secret, 'aria-label': t('secretLabel') });
          const copied = h('span', { role: 'status', 'aria-live': 'polite' });
          const copy = h('button', { type: 'button', id: 'copy-secret', onclick: async () => {
            try {
              await navigator.clipboard.writeText(secret.value);
              copied.textContent = t('copied');
            } catch (err) {
              secret.select();
              copied.textContent = document.execCommand && document.execCommand('copy') ? t('copied') : t('copyFailed');
            }
          } }, t('copy'));
          form.reset();
          return { text: t('secretOnce', r.token.name), extra: h('div', {}, h('div', { class: 'secret' }, secret, copy), copied) };
        },
      });
    });
    refresh();
  }

  // ---- start --------------------------------------------------------------------------------

  function start() {
    const langSelect = $('lang');
    langSelect.replaceChildren(...Object.keys(TEXTS).map((l) => h('option', { value: l }, TEXTS[l].langName)));
    langSelect.value = lang;
    langSelect.addEventListener('change', () => {
      lang = langSelect.value;
      sessionStorage.setItem(LANG_KEY, lang);
      applyTexts();
      fillSort();
      if (me) showApp();
    });
    applyTexts();
    fillSort();
    $('signin-form').addEventListener('submit', async (e) => {
      e.preventDefault();
      const button = $('signin-button');
      if (button.disabled) return;
      const secret = $('token-input').value.trim();
      $('signin-error').textContent = '';
      if (!secret) { $('signin-error').textContent = t('emptyToken'); return; }
      button.disabled = true;
      try {
        await signIn(secret);
        $('token-input').value = '';
        showApp();
      } catch (err) {
        token = '';
        me = null;
        $('signin-error').textContent = t('refused', err.message);
      }
      button.disabled = false;
    });
    $('sign-out').addEventListener('click', () => endSession(''));
    $('search').addEventListener('input', () => { focusIndex = 0; $('list').scrollTop = 0; refilter(); });
    $('sort').addEventListener('change', () => { focusIndex = 0; refilter(); });
    $('reload').addEventListener('click', loadServices);
    $('list').addEventListener('scroll', onScroll, { passive: true });
    $('list').addEventListener('keydown', onListKey);
    $('list').addEventListener('click', (e) => {
      const row = e.target.closest('.row');
      if (row && shown[row.dataset.index]) show('detail', shown[row.dataset.index].name);
    });
    window.addEventListener('resize', onResize);
    rowHeight = parseFloat(getComputedStyle($('list')).getPropertyValue('--row')) || 64;
    if (token) {
      signIn(token).then(showApp).catch((err) => endSession(err.message));
    } else {
      $('token-input').focus();
    }
  }

  function fillSort() {
    const sort = $('sort');
    const value = sort.value || 'state';
    sort.replaceChildren(h('option', { value: 'state' }, t('sortState')), h('option', { value: 'name' }, t('sortName')),
      h('option', { value: 'newest' }, t('sortNewest')));
    sort.value = value;
  }

  start();
})();
