'use strict';
// The inspector page. Everything a webhook carries is shown through text nodes only: the
// DOM is built with createElement and textContent, never from markup.

const $ = (id) => document.getElementById(id);
const live = new Map();  // seq -> summary of this run's deliveries
const view = {
  current: null,
  pinned: null,
  next: null,
  retryTimer: 0
};

// An element with a class (or attributes) and children; strings become text nodes.
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  if (typeof attrs === 'string')
    e.className = attrs;
  else
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const k of kids.flat(Infinity))
    if (k != null && k !== false) e.append(k instanceof Node ? k : String(k));
  return e;
}
function button(label, onClick, cls = '') {
  const b = el('button', cls, label);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

// ---- talking to qz ----

async function api(path, body) {
  const init = body === undefined ? {} : {
    method: 'POST',
    body: JSON.stringify(body),
    headers: {'Content-Type': 'application/json', 'X-Qz-Inspector': '1'},
  };
  const res = await fetch(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch { /* not JSON: the status says enough */
  }
  if (!res.ok) throw new Error((data && data.error) || `${res.status} ${res.statusText}`);
  return data;
}
function toast(text, bad = false) {
  const t = $('toast');
  t.textContent = text;
  t.classList.toggle('bad', bad);
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => {
    t.textContent = '';
  }, 6000);
}
const failSoftly = (p) => p.catch((e) => toast(e.message, true));

// ---- formatting ----

function statusClass(status, error) {
  if (error || !status) return 'fail';
  return status >= 500 ? 'fail' : status >= 400 ? 's4' : status >= 300 ? 's3' : 's2';
}
function statusBadge(status, error) {
  return el('span', `status ${statusClass(status, error)}`, error || !status ? 'failed' : status);
}
function clock(time) {
  const d = new Date(time);
  if (isNaN(d)) return String(time || '');
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${
      p(d.getMilliseconds(), 3)}`;
}
function size(n) {
  if (n < 1024) return `${n} B`;
  return n < 1048576 ? `${(n / 1024).toFixed(1)} KiB` : `${(n / 1048576).toFixed(1)} MiB`;
}
const ms = (n) => (n == null ? '' : `${n} ms`);
const target = (path, query) => (query ? `${path}?${query}` : path);

// ---- the tunnel's state ----

function showState(s) {
  const pill = $('state');
  clearInterval(view.retryTimer);
  pill.dataset.state = s.state;
  let left = s.retryIn || 0;
  const say = () => {
    pill.textContent = {
      connecting: 'connecting…',
      connected: `connected · ${s.endpoint}`,
      reconnecting: `reconnecting in ${Math.max(left, 0)} s`,
      stopped: 'stopped',
    }[s.state] ||
        String(s.state);
  };
  say();
  if (s.state === 'reconnecting')
    view.retryTimer = setInterval(() => {
      left--;
      say();
    }, 1000);
  pill.title = s.message || '';
  view.forward = s.forward || view.forward;
  $('where').replaceChildren(
      s.url ? el('span', 'url', s.url) : '', s.forward ? ' → ' : '',
      s.forward ? el('span', 'url', s.forward) : '', s.message ? el('span', 'msg', s.message) : '');
}

// ---- this run's deliveries ----

function originOf(s) {
  if (!s.replayId) return null;
  for (const o of live.values())
    if (o.id === s.id && !o.replayId) return o;
  return null;
}
function liveRow(s) {
  const orig = originOf(s);
  const row =
      el('div', {class: 'row', role: 'listitem', 'data-seq': s.seq},
         el('span', 'time', clock(s.time)), el('span', 'method', s.method),
         el('span', 'path', target(s.path, s.query)), el('span', 'event', s.event || ''),
         statusBadge(s.status, s.error), el('span', 'dur', ms(s.durationMs)),
         el('span', 'mark', s.replayId ? `↻ ${orig ? '#' + orig.seq : 'id ' + s.id}` : ''));
  if (s.replayId) row.title = `replay ${s.replayId} of stored request ${s.id}`;
  row.addEventListener('click', () => failSoftly(openLive(s.seq)));
  return row;
}
function addDelivery(s) {
  if (live.has(s.seq)) return;
  live.set(s.seq, s);
  const list = $('live-list');
  const newer = [...list.children].find((r) => Number(r.dataset.seq) < s.seq);
  list.insertBefore(liveRow(s), newer || null);
  $('live-empty').hidden = true;
  $('live-count').textContent = live.size;
  drawTimeline();
}
function drawTimeline() {
  const svg = $('timeline');
  const all = [...live.values()].sort((a, b) => a.seq - b.seq).slice(-150);
  const top = Math.max(50, ...all.map((s) => s.durationMs || 0));
  const ns = 'http://www.w3.org/2000/svg';
  svg.setAttribute('viewBox', `0 0 ${Math.max(all.length * 7, 300)} 40`);
  svg.setAttribute('preserveAspectRatio', 'xMinYMax meet');
  svg.replaceChildren(...all.map((s, i) => {
    const h = 3 + 37 * Math.sqrt((s.durationMs || 0) / top);
    const r = document.createElementNS(ns, 'rect');
    for (const [k, v] of Object.entries({x: i * 7, y: 40 - h, width: 5, height: h, rx: 1}))
      r.setAttribute(k, v);
    r.setAttribute('class', `mark ${statusClass(s.status, s.error)}`);
    const tip = document.createElementNS(ns, 'title');
    tip.textContent =
        `#${s.seq} ${s.method} ${s.path} · ${s.error || s.status} · ${ms(s.durationMs)}`;
    r.append(tip);
    r.addEventListener('click', () => failSoftly(openLive(s.seq)));
    return r;
  }));
}
function listenLive() {
  const events = new EventSource('/api/events');
  events.addEventListener('delivery', (e) => addDelivery(JSON.parse(e.data)));
  events.addEventListener('state', (e) => showState(JSON.parse(e.data)));
  // Opened (again): the state now, and what arrived while the stream was down.
  events.addEventListener('open', () => {
    failSoftly(api('/api/state').then(showState));
    failSoftly(api('/api/deliveries').then((d) => d.deliveries.reverse().forEach(addDelivery)));
  });
  events.addEventListener('error', () => {
    if (events.readyState !== EventSource.OPEN)
      showState({state: 'stopped', message: 'qz is not answering'});
  });
}

// ---- the stored history ----

function historyRow(r) {
  const out = r.forward || {};
  const row =
      el('div', {class: 'row', role: 'listitem', 'data-id': r.id},
         el('span', 'time', clock(r.received_at)), el('span', 'method', r.method),
         el('span', 'path', r.path), el('span', 'event', r.event || ''),
         statusBadge(out.status, out.error), el('span', 'dur', ms(out.ms)),
         el('span', 'mark', r.replays ? `↻ ${r.replays}` : ''));
  row.addEventListener('click', () => failSoftly(openStored(r.id)));
  return row;
}
async function loadHistory(more) {
  const p = new URLSearchParams({limit: '20'});
  if ($('q').value) p.set('q', $('q').value);
  if ($('failed').checked) p.set('failed', '1');
  if ($('replayed').checked) p.set('replayed', '1');
  if (more && view.next != null) p.set('before', view.next);
  if (!more) $('history-list').replaceChildren();
  $('history-note').textContent = 'Loading…';
  try {
    const d = await api(`/api/history?${p}`);
    $('history-list').append(...d.requests.map(historyRow));
    view.next = d.next;
    $('older').hidden = d.next == null;
    $('history-note').textContent =
        $('history-list').children.length ? '' : 'No stored requests match.';
  } catch (e) {
    $('history-note').textContent = e.message;
  }
}

// ---- bodies ----

// A JSON reader that keeps each number's text, so large integers show exactly as sent.
function parseJSON(text) {
  const re =
      /[ \t\r\n]*(?:([{}[\]:,])|("(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*")|(-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?)|(true|false|null))/y;
  const toks = [];
  const end = text.replace(/[ \t\r\n]+$/, '').length;
  while (re.lastIndex < end) {
    const m = re.exec(text);
    if (!m) throw new Error('not JSON');
    toks.push(
        m[1]     ? {p: m[1]} :
            m[2] ? {t: 'str', v: JSON.parse(m[2])} :
            m[3] ? {t: 'num', v: m[3]} :
                   {t: 'lit', v: m[4]});
  }
  let at = 0;
  const take = (p) => {
    const tok = toks[at++];
    if (!tok || (p && tok.p !== p)) throw new Error('not JSON');
    return tok;
  };
  const value = (depth) => {
    const tok = take();
    if (!tok.p) return tok;
    if ((tok.p !== '{' && tok.p !== '[') || depth > 200) throw new Error('not JSON');
    const node = {t: tok.p === '{' ? 'obj' : 'arr', items: []};
    const close = tok.p === '{' ? '}' : ']';
    while (toks[at] && toks[at].p !== close) {
      if (node.items.length) take(',');
      let key = null;
      if (node.t === 'obj') {
        key = take().v;
        if (typeof key !== 'string' || toks[at - 1].t !== 'str') throw new Error('not JSON');
        take(':');
      }
      node.items.push([key, value(depth + 1)]);
    }
    take(close);
    return node;
  };
  const root = value(0);
  if (at !== toks.length) throw new Error('not JSON');
  return root;
}
function jsonText(node, pad = '') {
  if (node.t === 'str') return JSON.stringify(node.v);
  if (node.t !== 'obj' && node.t !== 'arr') return node.v;
  const [o, c] = node.t === 'obj' ? ['{', '}'] : ['[', ']'];
  if (!node.items.length) return o + c;
  const inner = node.items.map(
      ([k, v]) =>
          `${pad}  ${k === null ? '' : JSON.stringify(k) + ': '}${jsonText(v, pad + '  ')}`);
  return `${o}\n${inner.join(',\n')}\n${pad}${c}`;
}
function jsonTree(node, key, last) {
  const label = key === null ? [] : [el('span', 'k', JSON.stringify(key)), ': '];
  const comma = last ? '' : ',';
  if (node.t !== 'obj' && node.t !== 'arr') {
    return el(
        'div', 'jl', label, el('span', `j-${node.t === 'lit' ? node.v : node.t}`, jsonText(node)),
        comma);
  }
  const [o, c] = node.t === 'obj' ? ['{', '}'] : ['[', ']'];
  if (!node.items.length) return el('div', 'jl', label, o + c, comma);
  const n = node.items.length;
  const box =
      el('details', 'jn',
         el('summary', 'jl', label, o,
            el('span', 'folded',
               ` ${n} ${
                   node.t === 'obj' ? (n === 1 ? 'key' : 'keys') :
                                      (n === 1 ? 'item' : 'items')} ${c}${comma}`)),
         el('div', 'kids', node.items.map(([k, v], i) => jsonTree(v, k, i === n - 1))),
         el('div', 'jl close', c, comma));
  box.open = true;
  return box;
}
function bytesOf(body) {
  if (body.base64 != null) return Uint8Array.from(atob(body.base64), (ch) => ch.charCodeAt(0));
  return new TextEncoder().encode(body.text || '');
}
function hexLines(bytes, limit = 4096) {
  const lines = [];
  for (let at = 0; at < bytes.length && lines.length < limit; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const hex = [...row].map((b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = [...row].map((b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  if (bytes.length > limit * 16) lines.push(`… ${size(bytes.length - limit * 16)} more`);
  return lines;
}
const isForm = (b) => /^application\/x-www-form-urlencoded/i.test(b.contentType || '');
// The body as lines of text, for comparing.
function bodyText(body) {
  if (!body || !body.size) return '';
  if (body.text == null) return hexLines(bytesOf(body)).join('\n');
  try {
    return jsonText(parseJSON(body.text));
  } catch {
    return body.text;
  }
}
function bodyView(body) {
  if (!body || !body.size) return el('p', 'empty', 'No body.');
  const about =
      el('p', 'about', `${size(body.size)}${body.contentType ? ' · ' + body.contentType : ''}`);
  if (body.text == null)
    return el('div', '', about, el('pre', 'hex', hexLines(bytesOf(body)).join('\n')));
  // A tree of a few MiB of JSON would take the browser seconds to lay out: that shows as text.
  try {
    if (body.text.length <= 2 << 20) {
      return el('div', '', about, el('div', 'json', jsonTree(parseJSON(body.text), null, true)));
    }
  } catch { /* not JSON */
  }
  if (isForm(body)) {
    const rows = [...new URLSearchParams(body.text)].map(
        ([k, v]) => el('tr', '', el('th', '', k), el('td', '', v)));
    return el('div', '', about, el('table', 'kv', rows));
  }
  return el('div', '', about, el('pre', 'text', body.text));
}
function headerTable(headers) {
  if (!headers || !headers.length) return el('p', 'empty', 'No headers.');
  return el(
      'table', 'kv',
      headers.map(
          (h) => el('tr', h.masked ? 'masked' : '', el('th', '', h.name), el('td', '', h.value))));
}

// ---- copying the request ----

const skipped = new Set(['host', 'content-length', 'connection', 'transfer-encoding']);
const sh = (s) => `'${s.replace(/'/g, '\'\\\'\'')}'`;
const ps = (s) => `'${s.replace(/['\u2018\u2019\u201a\u201b]/g, (q) => q + q)}'`;
// Where qz sent it: the path under the forward path, which alone stands for "/".
function requestURL(item) {
  const forward = view.forward || 'http://localhost/';
  const base = forward.replace(/\/+$/, '');
  const under = item.path === '/' && new URL(forward).pathname !== '/' ? '' : item.path;
  return base + target(under, item.query);
}
// printf's format with every byte that is not plain text written in octal.
function printfBytes(bytes) {
  return [...bytes]
      .map((b) => {
        const ch = String.fromCharCode(b);
        if (ch === '%') return '%%';
        if (ch === '\\') return '\\\\';
        if (ch === '\'') return '\'\\\'\'';
        return b >= 32 && b < 127 ? ch : '\\' + b.toString(8).padStart(3, '0');
      })
      .join('');
}
function asCurl(item) {
  const sent = item.headers.filter((h) => !skipped.has(h.name.toLowerCase()));
  const has = (n) => sent.some((h) => h.name.toLowerCase() === n);
  const args = [`-X ${sh(item.method)}`, sh(requestURL(item))];
  for (const h of sent) args.push(`-H ${sh(h.value ? `${h.name}: ${h.value}` : `${h.name};`)}`);
  // Take out what curl adds by itself and the original did not carry.
  for (const n of ['User-Agent', 'Accept'])
    if (!has(n.toLowerCase())) args.push(`-H ${sh(n + ':')}`);
  const b = item.body;
  if (!b || !b.size) return `curl ${args.join(' \\\n  ')}`;
  if (!has('content-type')) args.push(`-H ${sh('Content-Type:')}`);
  if (b.text != null && !b.text.includes('\0'))
    return `curl ${[...args, `--data-raw ${sh(b.text)}`].join(' \\\n  ')}`;
  return `printf '${printfBytes(bytesOf(b))}' |\n  curl ${
          [...args, '--data-binary @-'].join(' \\\n  ')}`;
}
function asPowerShell(item) {
  const get = (n) => item.headers.find((h) => h.name.toLowerCase() === n);
  const rest = new Map();
  for (const h of item.headers) {
    const n = h.name.toLowerCase();
    if (skipped.has(n) || n === 'content-type' || n === 'user-agent') continue;
    rest.set(
        n, rest.has(n) ? {name: rest.get(n).name, value: `${rest.get(n).value}, ${h.value}`} : h);
  }
  const lines = [
    `Invoke-WebRequest -UseBasicParsing -Method ${ps(item.method)} -Uri ${ps(requestURL(item))}`
  ];
  if (rest.size)
    lines.push(`-Headers @{ ${
            [...rest.values()].map((h) => `${ps(h.name)} = ${ps(h.value)}`).join('; ')} }`);
  if (get('content-type')) lines.push(`-ContentType ${ps(get('content-type').value)}`);
  if (get('user-agent')) lines.push(`-UserAgent ${ps(get('user-agent').value)}`);
  const b = item.body;
  if (b && b.size) {
    lines.push(
        b.text != null ? `-Body ([Text.Encoding]::UTF8.GetBytes(${ps(b.text)}))` :
                         `-Body ([Convert]::FromBase64String(${ps(b.base64)}))`);
  }
  return lines.join(' `\n  ');
}
async function copy(text, what) {
  await navigator.clipboard.writeText(text);
  toast(`Copied ${what}.`);
}
// The request with its secret headers, for copying. Only this run's can be revealed; a
// stored request's masked ones are left out rather than sent as dots.
async function fullRequest(item) {
  if (!item.headers.some((h) => h.masked)) return item;
  if (item.kind !== 'live') return {...item, headers: item.headers.filter((h) => !h.masked)};
  return {...item, headers: (await api(`/api/deliveries/${item.seq}/reveal`, {})).headers};
}

// ---- comparing ----

// Rows of a side-by-side line diff: [left, right, kind] with kind same, del, add or chg.
function diffRows(a, b) {
  const n = a.length, m = b.length;
  if (n * m > 4e6)
    return Array.from(
        {length: Math.max(n, m)}, (_, i) => [a[i], b[i], a[i] === b[i] ? 'same' : 'chg']);
  const lcs = Array.from({length: n + 1}, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      lcs[i][j] = a[i] === b[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
  const rows = [];
  let i = 0, j = 0, dels = [], adds = [];
  const flush = () => {
    for (let k = 0; k < Math.max(dels.length, adds.length); k++) {
      rows.push([dels[k], adds[k], dels[k] == null ? 'add' : adds[k] == null ? 'del' : 'chg']);
    }
    dels = [];
    adds = [];
  };
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      flush();
      rows.push([a[i++], b[j++], 'same']);
    } else if (j < m && (i >= n || lcs[i][j + 1] >= lcs[i + 1][j]))
      adds.push(b[j++]);
    else
      dels.push(a[i++]);
  }
  flush();
  return rows;
}
function comparable(item) {
  const heads = (hs) => (hs || []).map((h) => `${h.name}: ${h.value}`).join('\n');
  const ans = item.answer;
  return {
    'Request line': `${item.method} ${target(item.path, item.query)}`,
    Headers: heads(item.headers),
    Body: bodyText(item.body),
    Answer: ans ? `${ans.status}\n${heads(ans.headers)}\n\n${bodyText(ans.body)}` :
                  item.error || '(no answer kept)',
  };
}
function showCompare(a, b) {
  const [ca, cb] = [comparable(a), comparable(b)];
  const parts = Object.keys(ca).map((name) => {
    const rows = diffRows(ca[name].split('\n'), cb[name].split('\n'));
    const same = rows.every((r) => r[2] === 'same');
    return el(
        'section', 'part',
        el('h3', '', name, el('span', same ? 'tag same' : 'tag differ', same ? 'same' : 'differs')),
        el('table', 'diff',
           rows.map(
               ([l, r, kind]) => el('tr', kind, el('td', '', l ?? ''), el('td', '', r ?? '')))));
  });
  $('detail').replaceChildren(
      el('div', 'head', el('h2', '', `Compare ${a.label} with ${b.label}`),
         el('div', 'actions', button(`Back to ${b.label}`, () => showDetail(b)))),
      el('table', 'diff cols',
         el('tr', '', el('th', '', `${a.label} · ${a.method} ${a.path}`),
            el('th', '', `${b.label} · ${b.method} ${b.path}`))),
      ...parts);
}

// ---- one delivery in full ----

async function openLive(seq) {
  const d = await api(`/api/deliveries/${seq}`);
  const s = d.summary;
  showDetail({
    kind: 'live',
    key: `live:${seq}`,
    label: `#${seq}`,
    seq,
    id: s.id,
    replayId: s.replayId,
    event: s.event,
    method: d.request.method,
    path: d.request.path,
    query: d.request.query,
    headers: d.request.headers,
    body: d.request.body,
    answer: d.answer,
    status: s.status,
    error: s.error,
    durationMs: d.timings.durationMs,
    receivedAt: d.timings.receivedAt,
  });
}
async function openStored(id) {
  const r = await api(`/api/history/${id}`);
  const out = r.forward || {};
  showDetail({
    kind: 'stored',
    key: `stored:${id}`,
    label: `id ${id}`,
    id,
    replayId: 0,
    event: r.event,
    method: r.method,
    path: r.path,
    query: r.query,
    headers: r.headers || [],
    body: {
      size: r.size,
      text: r.body ?? undefined,
      base64: r.body_base64 ?? undefined,
      contentType: r.content_type
    },
    answer: null,
    status: out.status,
    error: out.error,
    durationMs: out.ms,
    receivedAt: r.received_at,
    replays: r.replay_list || [],
    signature: r.signature,
  });
}
const section = (title, ...kids) => el('section', 'part', el('h3', '', title), kids);
function actions(item) {
  const bar = el('div', 'actions');
  const can = item.id > 0;
  bar.append(
      button('Replay', () => failSoftly(replay(item, {})), 'primary'),
      button('Edit and replay…', () => openEditor(item)));
  if (!can)
    for (const b of bar.children) b.disabled = true;
  bar.append(
      button(
          'Copy as curl',
          () => failSoftly(fullRequest(item).then((r) => copy(asCurl(r), 'the curl command')))),
      button(
          'Copy as PowerShell',
          () => failSoftly(
              fullRequest(item).then((r) => copy(asPowerShell(r), 'the PowerShell command')))),
      button(
          'Copy body',
          () => failSoftly(
              item.body && item.body.text == null && item.body.size ?
                  copy(item.body.base64, 'the body as base64') :
                  copy((item.body && item.body.text) || '', 'the body'))));
  const orig = item.kind === 'live' && item.replayId ? originOf(item) : null;
  if (orig)
    bar.append(button(
        `Compare with original #${orig.seq}`, () => failSoftly(compareWithLive(orig.seq, item))));
  if (view.pinned && view.pinned.key !== item.key)
    bar.append(button(`Compare with ${view.pinned.label}`, () => showCompare(view.pinned, item)));
  else
    bar.append(button(view.pinned ? 'Unpin' : 'Pin to compare', () => {
      view.pinned = view.pinned ? null : item;
      showDetail(item);
    }));
  return bar;
}
async function compareWithLive(seq, item) {
  const before = view.current;
  await openLive(seq);
  const orig = view.current;
  view.current = before;
  showCompare(orig, item);
}
function markSelected(item) {
  for (const r of document.querySelectorAll('.row.sel')) r.classList.remove('sel');
  const sel = item.kind === 'live' ? `#live-list [data-seq="${item.seq}"]` :
                                     `#history-list [data-id="${item.id}"]`;
  const row = document.querySelector(sel);
  if (row) row.classList.add('sel');
}
function detailHead(item) {
  const origin = item.replayId ? originOf(item) : null;
  const of = origin ? '#' + origin.seq : 'stored request ' + item.id;
  return el(
      'div', 'head',
      el('h2', '', el('span', 'muted', item.label), ' ', el('span', 'method', item.method), ' ',
         el('span', 'path', target(item.path, item.query))),
      statusBadge(item.status, item.error), el('span', 'dur', ms(item.durationMs)),
      item.event ? el('span', 'event', item.event) : '',
      item.replayId ? el('span', 'mark', `↻ replay ${item.replayId} of ${of}`) : '');
}
function showDetail(item) {
  view.current = item;
  markSelected(item);
  const masked = item.headers.some((h) => h.masked);
  const query = item.query ? el('table', 'kv',
                                [...new URLSearchParams(item.query)].map(
                                    ([k, v]) => el('tr', '', el('th', '', k), el('td', '', v)))) :
                             '';
  const reveal = masked && item.kind === 'live' ?
      button(
          'Reveal secrets',
          () => failSoftly(api(`/api/deliveries/${item.seq}/reveal`, {})
                               .then((d) => showDetail({...item, headers: d.headers})))) :
      '';
  const a = item.answer;
  const answer = a ?
      [
        el('p', 'line', statusBadge(a.status),
           a.truncated ? el('span', 'note', ' cut at the 64 KiB that qz reads') : ''),
        headerTable(a.headers), bodyView(a.body)
      ] :
      el('p', item.error ? 'bad' : 'empty',
         item.error ||
             (item.kind === 'stored' ? `Forwarded: ${item.status || 'not sent'}` : 'No answer.'));
  $('detail').replaceChildren(
      detailHead(item), actions(item),
      section(
          'Request', el('p', 'line mono', `${item.method} ${target(item.path, item.query)}`),
          query),
      section(`Headers (${item.headers.length})`, reveal, headerTable(item.headers)),
      section('Body', bodyView(item.body)), section('Answer', answer),
      section(
          'Timings',
          el('table', 'kv',
             el('tr', '', el('th', '', 'received'), el('td', '', item.receivedAt || '')),
             el('tr', '', el('th', '', 'answered in'), el('td', '', ms(item.durationMs))),
             item.id ? el('tr', '', el('th', '', 'stored id'), el('td', '', item.id)) : '')),
      item.replays && item.replays.length ?
          section(
              `Replays (${item.replays.length})`,
              el('table', 'kv',
                 item.replays.map(
                     (r) =>
                         el('tr', '', el('th', '', r.id),
                            el('td', '', `${r.target} · ${r.error || r.status} · ${ms(r.ms)}`))))) :
          '');
}

// ---- replaying ----

async function replay(item, edits) {
  const r = await api('/api/replay', {id: item.id, ...edits});
  if (r.error)
    toast(`Replay of ${item.label} failed: ${r.error}`, true);
  else
    toast(`Replayed ${item.label}: ${r.status} in ${r.ms} ms`);
}
function openEditor(item) {
  $('edit-of').textContent = item.label;
  $('edit-method').value = item.method;
  $('edit-path').value = item.path;
  $('edit-headers').value = '';
  $('edit-body').value = item.body && item.body.text != null ? item.body.text : '';
  $('edit-body').disabled = !!(item.body && item.body.text == null && item.body.size);
  $('edit-resign').checked = false;
  view.editing = item;
  $('editor').showModal();
}
function editsFrom(item) {
  const edits = {resign: $('edit-resign').checked};
  if ($('edit-method').value !== item.method) edits.method = $('edit-method').value;
  if ($('edit-path').value !== item.path) edits.path = $('edit-path').value;
  if (!$('edit-body').disabled && $('edit-body').value !== ((item.body && item.body.text) || ''))
    edits.body = $('edit-body').value;
  const headers = {};
  for (const line of $('edit-headers').value.split('\n')) {
    const at = line.indexOf(':');
    if (at > 0) headers[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  if (Object.keys(headers).length) edits.headers = headers;
  return edits;
}

// ---- start ----

function showTab(name) {
  $('tab-live').classList.toggle('on', name === 'live');
  $('tab-history').classList.toggle('on', name === 'history');
  $('live').hidden = name !== 'live';
  $('history').hidden = name !== 'history';
  if (name === 'history' && !$('history-list').children.length) failSoftly(loadHistory(false));
}
$('tab-live').addEventListener('click', () => showTab('live'));
$('tab-history').addEventListener('click', () => showTab('history'));
$('history-filter').addEventListener('submit', (e) => {
  e.preventDefault();
  failSoftly(loadHistory(false));
});
$('older').addEventListener('click', () => failSoftly(loadHistory(true)));
$('edit-cancel').addEventListener('click', () => $('editor').close());
$('edit-form')
    .addEventListener('submit', () => failSoftly(replay(view.editing, editsFrom(view.editing))));
// Up and down (or k and j) walk the list on show.
document.addEventListener('keydown', (e) => {
  const step = {ArrowDown: 1, j: 1, ArrowUp: -1, k: -1}[e.key];
  if (!step || e.ctrlKey || e.metaKey || e.altKey || e.target.closest('input, textarea, dialog'))
    return;
  const rows = [...($('live').hidden ? $('history-list') : $('live-list')).children];
  const at = rows.findIndex((r) => r.classList.contains('sel'));
  const next = rows[Math.min(Math.max(at + step, 0), rows.length - 1)];
  if (!next) return;
  e.preventDefault();
  next.click();
  next.scrollIntoView({block: 'nearest'});
});
listenLive();
