'use strict';

// What the page last heard from the server; nothing else is kept, and nothing is stored in the
// browser.
const state = {
  status: null,
  // The nodes as the reply listed them.
  nodes: [],
  // The filter's text of each node, made when first needed (see filterKey).
  keys: [],
  // The nodes the filter lets through, in the service's order.
  shown: [],
};

// Only the rows in view (and a few beyond) are in the document: ten thousand rows of buttons
// would cost seconds of style and layout. Rows have one fixed height, measured once.
const ROW_OVERSCAN = 8;
let rowHeight = 0;
let renderedRange = null;
let scrollFrame = 0;

const LOG_LIMIT = 200;
const TOAST_MS = 4200;

// The live view: the chart keeps the last minute of samples (one a second), the connection list
// is read again every few seconds, and a followed log keeps its newest lines only.
const CHART_SECONDS = 60;
const CHART_WIDTH = 600;
const CHART_HEIGHT = 160;
const CONNECTIONS_EVERY_MS = 3000;
const FOLLOWED_LOG_LINES = 1000;
// The most of an event stream held while its event is incomplete.
const MAX_EVENT_TEXT = 1 << 20;

// What the open streams and timers of the live view are; all of it ends when the VPN stops or
// the page is hidden.
const live = {
  traffic: null, // AbortController of the traffic stream
  follow: null, // AbortController of the followed log
  connectionsTimer: 0,
  samples: [],
  // A stream that failed or ended is not opened again until the status is read afresh, so that
  // a failing engine does not make the page retry in a loop.
  trafficFailed: false,
  followFailed: false,
};

const $ = (id) => document.getElementById(id);

// A button's disabled state has two sources: an action of its own in flight, and what the last
// status render decided (the logout button without a session). They are kept apart so that the
// end of an action does not re-enable a button that the status has ruled out meanwhile.
const busyButtons = new WeakSet();
const renderedDisabled = new WeakMap();
let toastTimer = 0;

function messageOf(error) {
  return error instanceof Error ? error.message : String(error);
}

// Node IDs are 64-bit integers, beyond what a JavaScript number holds exactly (2^53). Those
// that may not fit (16 digits or more; every integer of up to 15 digits does) are quoted in the
// reply's text before it is parsed, so that they arrive as their decimal text, digit for digit;
// shorter ones arrive as exact numbers. In JSON text every quote inside a string is escaped, so
// `"id":` followed by a number can only be a member; one pass over the text costs far less than
// a reviver called for every value of a large node list, and a pattern that only long numbers
// match is rarely more than a scan.
const ID_MEMBERS = /"(id|selected_node_id)"(\s*:\s*)(-?\d{16,})(?![\d.eE])/g;
const INTEGER = /^-?\d+$/;

// An ID's decimal text: the quoted text as it came, or an exact number's; '' for anything else.
function integerText(value) {
  if (typeof value === 'string') {
    return INTEGER.test(value) ? value : '';
  }
  return Number.isSafeInteger(value) ? String(value) : '';
}

function quoteIDs(text) {
  return text.replace(ID_MEMBERS, '"$1"$2"$3"');
}

// A request body carrying one node ID as the JSON integer it is; anything else is null.
function idBody(key, id) {
  return `{${JSON.stringify(key)}:${typeof id === 'string' && INTEGER.test(id) ? id : 'null'}}`;
}

// Sends one request to the console's JSON API. `options.json` is a body already in JSON form.
function send(path, options = {}) {
  const init = {
    method: options.method || 'GET',
    headers: { 'Content-Type': 'application/json' },
  };
  if (options.json !== undefined) {
    init.body = options.json;
  } else if (options.body !== undefined) {
    init.body = JSON.stringify(options.body);
  }
  return fetch(path, init);
}

// A reply's text as an object; a reply that is not JSON, or JSON but not an object (a bare
// null, say), carries nothing the page can use and reads as {}.
function replyData(text) {
  let data;
  try {
    data = JSON.parse(quoteIDs(text));
  } catch {
    return {};
  }
  return data !== null && typeof data === 'object' ? data : {};
}

// The Error of a refused request: the server's message, else the status.
function refusal(response, data) {
  const text = typeof data.error === 'string' && data.error !== '' ? data.error : '';
  return new Error(text || `请求失败：${response.status}`);
}

// Sends one request and returns the parsed reply, or throws an Error carrying the server's
// message.
async function api(path, options = {}) {
  const response = await send(path, options);
  const data = replyData(await response.text());
  if (!response.ok) {
    throw refusal(response, data);
  }
  return data;
}

function setBusy(button, busy) {
  if (!button) {
    return;
  }
  if (busy) {
    busyButtons.add(button);
  } else {
    busyButtons.delete(button);
  }
  button.disabled = busy || renderedDisabled.get(button) === true;
}

function setRenderedDisabled(button, disabled) {
  renderedDisabled.set(button, disabled);
  button.disabled = disabled || busyButtons.has(button);
}

function toast(message) {
  const element = $('toast');
  element.textContent = message;
  element.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    element.hidden = true;
  }, TOAST_MS);
}

function formatTraffic(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) {
    return '-';
  }
  if (value >= 1024) {
    return `${(value / 1024).toFixed(2)} GB`;
  }
  return `${value.toFixed(2)} MB`;
}

function renderStatus() {
  const status = state.status || {};
  const session = status.session;
  const vpn = status.vpn || {};
  const running = vpn.running === true;

  $('accountValue').textContent = session ? String(session.email ?? '') : '未登录';
  $('vipValue').textContent = session && session.vip_end_time ? session.vip_end_time : '-';
  $('trafficValue').textContent = session ? formatTraffic(session.mb) : '-';

  const selected = integerText(status.selected_node_id);
  $('selectedNodeValue').textContent = selected !== '' && Number(selected) !== 0 ? selected : '未选择';
  $('runningNodeValue').textContent = running && vpn.node_name ? vpn.node_name : '-';
  $('pidValue').textContent = running && vpn.pid ? String(vpn.pid) : '-';

  const badge = $('vpnBadge');
  badge.textContent = running ? '运行中' : '未运行';
  badge.classList.toggle('running', running);

  const mode = vpn.current_route_mode || status.saved_route_mode || 'global';
  for (const button of [$('modeRule'), $('modeGlobal')]) {
    const active = button.dataset.mode === mode;
    button.classList.toggle('active', active);
    button.setAttribute('aria-pressed', String(active));
  }

  setRenderedDisabled($('logoutButton'), !session);
  renderSupervisor(vpn.supervisor);
  syncLive();
}

// "2025-03-07 09:05:02" from RFC 3339 text: the date and the time to the second as recorded.
function dateTimeText(rfc3339) {
  const match = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/.exec(String(rfc3339 ?? ''));
  return match ? `${match[1]} ${match[2]}` : '无';
}

function renderSupervisor(supervisor) {
  const shown = supervisor !== null && typeof supervisor === 'object';
  $('supervisorInfo').hidden = !shown;
  if (!shown) {
    return;
  }
  $('supervisorValue').textContent = `守护进程：运行中，PID：${Number(supervisor.pid) || '-'}`;
  $('restartsValue').textContent =
    `自动重启：${Number(supervisor.restarts) || 0} 次，最近一次：${dateTimeText(supervisor.last_restart_at)}`;
}

function escapeHTML(text) {
  const entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  return String(text).replace(/[&<>"']/g, (ch) => entities[ch]);
}

// The ID as shown and sent: the reply's integer text, else what Number() made of it (NaN for
// garbage); either way it cannot carry markup.
function idText(id) {
  return typeof id === 'string' && INTEGER.test(id) ? id : String(Number(id));
}

// The list is kept as the reply gave it; a node is made into its shown form where it is used:
// the few rows in view at each render, and the filter's text on the first search. A list that
// is only shown never pays for the rest. `keepScroll`: the list continues the one shown (whose
// first nodes arrived ahead of the rest), so the view stays where the user has it.
function setNodes(items, keepScroll = false) {
  state.nodes = items;
  state.keys = new Array(items.length);
  showFiltered(keepScroll);
}

function nodeView(node) {
  return { id: idText(node?.id), name: String(node?.name ?? '') };
}

// The text the filter looks in for node `index`: its ID and name in lower case.
function filterKey(index) {
  if (state.keys[index] === undefined) {
    const { id, name } = nodeView(state.nodes[index]);
    state.keys[index] = `${id}\n${name}`.toLowerCase();
  }
  return state.keys[index];
}

// Keeps the nodes whose ID or name holds the filter text, ignoring case.
function showFiltered(keepScroll) {
  const query = $('nodeFilter').value.trim().toLowerCase();
  state.shown =
    query === '' ? state.nodes : state.nodes.filter((_, index) => filterKey(index).includes(query));
  if (!keepScroll) {
    $('nodesWrap').scrollTop = 0;
  }
  renderNodes(true);
}

function applyFilter() {
  showFiltered(false);
}

function rowHTML(node) {
  const { id, name } = nodeView(node);
  return (
    `<tr><td>${id}</td><td>${escapeHTML(name)}</td><td>` +
    `<button type="button" class="ghost" data-action="select" data-id="${id}">选择</button>` +
    `<button type="button" data-action="start" data-id="${id}">启动</button>` +
    '</td></tr>'
  );
}

function setSpacer(id, height) {
  const spacer = $(id);
  spacer.hidden = height === 0;
  spacer.firstElementChild.firstElementChild.style.height = `${height}px`;
}

// Renders the rows that fall in the scrolled view; `force` re-renders when the list changed.
function renderNodes(force = false) {
  const body = $('nodesBody');
  const rows = state.shown;
  if (rows.length === 0) {
    const text = state.nodes.length === 0 ? '暂无节点数据' : '没有匹配的节点';
    body.innerHTML = `<tr><td class="empty" colspan="3">${text}</td></tr>`;
    setSpacer('nodesBefore', 0);
    setSpacer('nodesAfter', 0);
    renderedRange = null;
    return;
  }
  if (rowHeight === 0) {
    body.innerHTML = rowHTML(rows[0]);
    rowHeight = body.firstElementChild.getBoundingClientRect().height || 1;
  }
  const wrap = $('nodesWrap');
  const head = wrap.querySelector('thead').getBoundingClientRect().height;
  const top = Math.max(0, wrap.scrollTop - head);
  const first = Math.max(0, Math.floor(top / rowHeight) - ROW_OVERSCAN);
  const count = Math.ceil(wrap.clientHeight / rowHeight) + 2 * ROW_OVERSCAN;
  const last = Math.min(rows.length, first + count);
  if (!force && renderedRange && renderedRange[0] === first && renderedRange[1] === last) {
    return;
  }
  renderedRange = [first, last];
  setSpacer('nodesBefore', first * rowHeight);
  setSpacer('nodesAfter', (rows.length - last) * rowHeight);
  body.innerHTML = rows.slice(first, last).map(rowHTML).join('');
}

function onNodesScroll() {
  if (scrollFrame === 0) {
    scrollFrame = requestAnimationFrame(() => {
      scrollFrame = 0;
      renderNodes();
    });
  }
}

async function refreshStatus() {
  state.status = await api('/api/status');
  live.trafficFailed = false;
  live.followFailed = false;
  renderStatus();
}

// A long node list is decoded a slice at a time, and the page hands the browser a turn whenever
// it has worked this long, so that input and painting are not held up by the list. Its first
// slice is shown at once: some 300 nodes, more than a screen holds.
const NODE_HEAD_BYTES = 1 << 14;
const NODE_SLICE_BYTES = 1 << 16;
const NODE_TURN_MS = 5;
// How the console's node list begins, and what separates two of its nodes. In JSON text the
// separator stands only between two objects: its quote is not escaped, so it is not inside a
// string, and a name cannot follow a string, so it does not end one.
const NODE_LIST_START = '{"items":[{"id":';
const NODE_SEPARATOR = '},{"id":';
// Counts the node loads started; only the latest one shows what it read.
let nodesLoad = 0;

// Resolves when the browser has had a frame to paint what was just rendered; a hidden page
// paints no frames, so it does not wait for one long.
function afterPaint() {
  return new Promise((resolve) => {
    const fallback = setTimeout(resolve, 100);
    requestAnimationFrame(() => {
      clearTimeout(fallback);
      setTimeout(resolve, 0);
    });
  });
}

// Resolves after the tasks already waiting (input, a frame) have run. A message is not delayed
// as chained timers are.
function nextTurn() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

// The complete nodes at the start of the console's node-list text `head`, or null when it does
// not start like one.
function leadingNodes(head) {
  const end = head.startsWith(NODE_LIST_START) ? head.lastIndexOf(NODE_SEPARATOR) : -1;
  if (end < 0) {
    return null;
  }
  try {
    return JSON.parse(quoteIDs(`${head.slice(0, end + 1)}]}`)).items;
  } catch {
    return null;
  }
}

// Reads a reply's text as it arrives, a slice at a time. Once the first slice of a longer reply
// is decoded, `onHead(text so far)` may show what it holds; when it returns true, the browser
// paints that before the rest is decoded.
async function readSliced(response, onHead) {
  if (!response.body) {
    return response.text();
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const parts = [];
  let decoded = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) {
      break;
    }
    // Waiting for the network was not work: the turn starts with the bytes.
    let turnStart = performance.now();
    for (let at = 0; at < value.length; ) {
      const slice = value.subarray(at, at + (onHead ? NODE_HEAD_BYTES : NODE_SLICE_BYTES));
      at += slice.length;
      parts.push(decoder.decode(slice, { stream: true }));
      decoded += slice.length;
      if (onHead && decoded >= NODE_HEAD_BYTES) {
        const shown = onHead(parts.join(''));
        onHead = null;
        if (shown) {
          await afterPaint();
          turnStart = performance.now();
        }
      } else if (performance.now() - turnStart >= NODE_TURN_MS) {
        await nextTurn();
        turnStart = performance.now();
      }
    }
  }
  parts.push(decoder.decode());
  return parts.join('');
}

// Reads the node list. A long list shows its first nodes as soon as they arrive, then the whole
// list in their place, in the same order, so the rows in view stay. A reply that breaks off
// puts the list shown before back: part of a list is not shown as the list.
async function loadNodes() {
  const load = ++nodesLoad;
  const response = await send('/api/nodes');
  if (!response.ok) {
    throw refusal(response, replyData(await response.text()));
  }
  const before = state.nodes;
  let shownEarly = false;
  let text;
  try {
    text = await readSliced(response, (head) => {
      const nodes = load === nodesLoad ? leadingNodes(head) : null;
      if (nodes) {
        setNodes(nodes);
        shownEarly = true;
      }
      return shownEarly;
    });
  } catch (error) {
    if (shownEarly && load === nodesLoad) {
      setNodes(before);
    }
    throw error;
  }
  if (load === nodesLoad) {
    const data = replyData(text);
    setNodes(Array.isArray(data.items) ? data.items : [], shownEarly);
  }
}

async function loadLogs() {
  const data = await api(`/api/logs?limit=${LOG_LIMIT}`);
  const lines = Array.isArray(data.lines) ? data.lines : [];
  showLogLines(lines.map(String));
}

let logLines = [];

function showLogLines(lines) {
  logLines = lines.slice(-FOLLOWED_LOG_LINES);
  const output = $('logsOutput');
  output.textContent = logLines.length > 0 ? logLines.join('\n') : '暂无日志';
  // The newest lines are the ones wanted; keep them in view.
  output.scrollTop = output.scrollHeight;
}

// ---- Live view ------------------------------------------------------------------------------

// "512 B", "1.5 KB", "3.0 MB": binary multiples with one decimal, as the command line writes.
function byteCount(value) {
  const bytes = Number(value);
  if (!Number.isFinite(bytes) || bytes < 0) {
    return '-';
  }
  if (bytes < 1024) {
    return `${Math.round(bytes)} B`;
  }
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let scaled = bytes / 1024;
  let unit = 0;
  while (scaled >= 1024 && unit + 1 < units.length) {
    scaled /= 1024;
    unit += 1;
  }
  return `${scaled.toFixed(1)} ${units[unit]}`;
}

// How long ago `start` (RFC 3339) was: "42s", "3m05s", "2h07m"; "-" when it does not read.
function ageText(start) {
  const since = Date.parse(String(start ?? ''));
  if (!Number.isFinite(since)) {
    return '-';
  }
  const seconds = Math.max(0, Math.floor((Date.now() - since) / 1000));
  const two = (n) => String(n).padStart(2, '0');
  if (seconds < 60) {
    return `${seconds}s`;
  }
  if (seconds < 3600) {
    return `${Math.floor(seconds / 60)}m${two(seconds % 60)}s`;
  }
  return `${Math.floor(seconds / 3600)}h${two(Math.floor((seconds % 3600) / 60))}m`;
}

// Reads the event stream at `path` and calls onEvent(name, data) for each event, until the
// stream ends (then it returns) or `signal` aborts it. A refused request, an "error" event and
// data that is not a JSON object throw an Error with the message to show.
async function readEvents(path, signal, onEvent) {
  const response = await fetch(path, { headers: { 'Content-Type': 'application/json' }, signal });
  if (!response.ok) {
    let message = '';
    try {
      const data = JSON.parse(await response.text());
      message = typeof data?.error === 'string' ? data.error : '';
    } catch {
      // Not JSON: the status tells what went wrong.
    }
    throw new Error(message || `请求失败：${response.status}`);
  }
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let text = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) {
      return;
    }
    text += value;
    let end;
    while ((end = text.indexOf('\n\n')) >= 0) {
      const block = text.slice(0, end);
      text = text.slice(end + 2);
      let name = 'message';
      let data = null;
      for (const line of block.split('\n')) {
        if (line.startsWith('event: ')) {
          name = line.slice(7);
        } else if (line.startsWith('data: ')) {
          data = line.slice(6);
        }
      }
      if (data === null) {
        continue; // a comment that keeps the connection alive
      }
      let parsed = null;
      try {
        parsed = JSON.parse(data);
      } catch {
        // Handled below with the other malformed data.
      }
      if (parsed === null || typeof parsed !== 'object') {
        throw new Error('实时数据格式不正确');
      }
      if (name === 'error') {
        throw new Error(typeof parsed.error === 'string' ? parsed.error : '实时数据流出错');
      }
      onEvent(name, parsed);
    }
    if (text.length > MAX_EVENT_TEXT) {
      throw new Error('实时数据格式不正确');
    }
  }
}

// Opens and closes the live view's streams to match the status: open while the VPN runs and the
// page is visible, closed otherwise.
function syncLive() {
  const running = state.status?.vpn?.running === true;
  $('livePanel').hidden = !running;
  const active = running && !document.hidden;
  if (active && !live.traffic && !live.trafficFailed) {
    startLive();
  } else if (!active && live.traffic) {
    stopLive();
  }
  const following = active && $('followLogs').checked;
  if (following && !live.follow && !live.followFailed) {
    startFollow();
  } else if (!following && live.follow) {
    stopFollow();
  }
}

function startLive() {
  live.samples = [];
  drawChart();
  const controller = new AbortController();
  live.traffic = controller;
  // The stream ends by itself when the VPN stops; the page learns of that with its next status.
  readEvents('/api/traffic', controller.signal, (_, sample) => addSample(sample))
    .catch((error) => {
      if (!controller.signal.aborted) {
        toast(messageOf(error));
      }
    })
    .finally(() => {
      if (live.traffic === controller) {
        // Ended by the console: the last rates are no longer current.
        live.trafficFailed = true;
        stopLive();
        $('upRateValue').textContent = '-';
        $('downRateValue').textContent = '-';
      }
    });
  refreshConnections();
  live.connectionsTimer = setInterval(refreshConnections, CONNECTIONS_EVERY_MS);
  testDelay();
}

function stopLive() {
  if (live.traffic) {
    live.traffic.abort();
    live.traffic = null;
  }
  clearInterval(live.connectionsTimer);
  live.connectionsTimer = 0;
}

function startFollow() {
  const controller = new AbortController();
  live.follow = controller;
  readEvents('/api/logs/follow', controller.signal, (_, event) => {
    const lines = Array.isArray(event.lines) ? event.lines.map(String) : [];
    if (lines.length > 0) {
      showLogLines(logLines.concat(lines));
    }
  })
    .catch((error) => {
      if (!controller.signal.aborted) {
        live.followFailed = true;
        toast(messageOf(error));
      }
    })
    .finally(() => {
      if (live.follow === controller) {
        live.follow = null;
      }
    });
}

function stopFollow() {
  live.follow.abort();
  live.follow = null;
}

function finiteOr(value, fallback) {
  const number = Number(value);
  return Number.isFinite(number) ? number : fallback;
}

function addSample(sample) {
  const up = Math.max(0, finiteOr(sample.up, 0));
  const down = Math.max(0, finiteOr(sample.down, 0));
  live.samples.push({ up, down });
  if (live.samples.length > CHART_SECONDS) {
    live.samples.shift();
  }
  $('upRateValue').textContent = `${byteCount(up)}/s`;
  $('downRateValue').textContent = `${byteCount(down)}/s`;
  $('upTotalValue').textContent = byteCount(sample.up_total);
  $('downTotalValue').textContent = byteCount(sample.down_total);
  drawChart();
}

// Draws the last minute as two lines, the newest sample at the right edge, scaled to the
// largest rate shown.
function drawChart() {
  const samples = live.samples;
  const peak = samples.reduce((max, s) => Math.max(max, s.up, s.down), 0);
  const scale = peak > 0 ? (CHART_HEIGHT - 8) / peak : 0;
  const step = CHART_WIDTH / (CHART_SECONDS - 1);
  const offset = CHART_SECONDS - samples.length;
  const points = (key) =>
    samples
      .map((s, i) => `${((offset + i) * step).toFixed(1)},${(CHART_HEIGHT - s[key] * scale).toFixed(1)}`)
      .join(' ');
  $('upLine').setAttribute('points', points('up'));
  $('downLine').setAttribute('points', points('down'));
  $('chartPeak').textContent = peak > 0 ? `峰值 ${byteCount(peak)}/s` : '-';
}

function connectionRow(connection) {
  const row = document.createElement('tr');
  const host = String(connection.host || connection.destination_ip || '');
  const port = String(connection.destination_port ?? '');
  const chains = Array.isArray(connection.chains) ? connection.chains.map(String) : [];
  const cells = [
    port !== '' ? `${host}:${port}` : host,
    String(connection.rule ?? ''),
    chains.join(' > '),
    byteCount(connection.upload),
    byteCount(connection.download),
    ageText(connection.start),
  ];
  for (const text of cells) {
    const cell = document.createElement('td');
    cell.textContent = text;
    cell.title = text;
    row.append(cell);
  }
  const action = document.createElement('td');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'ghost';
  button.dataset.id = String(connection.id ?? '');
  button.textContent = '关闭';
  action.append(button);
  row.append(action);
  return row;
}

function renderConnections(list) {
  $('connectionCount').textContent = String(list.length);
  const body = $('connectionsBody');
  if (list.length === 0) {
    const row = document.createElement('tr');
    const cell = document.createElement('td');
    cell.className = 'empty';
    cell.colSpan = 7;
    cell.textContent = '暂无连接';
    row.append(cell);
    body.replaceChildren(row);
    return;
  }
  body.replaceChildren(...list.map(connectionRow));
}

let connectionsReading = false;

async function refreshConnections() {
  if (connectionsReading) {
    return;
  }
  connectionsReading = true;
  try {
    const data = await api('/api/connections');
    if (live.traffic) {
      renderConnections(Array.isArray(data.connections) ? data.connections : []);
    }
  } catch {
    // The traffic stream reports what is wrong with the engine; one toast is enough.
  } finally {
    connectionsReading = false;
  }
}

async function testDelay() {
  const badge = $('delayBadge');
  const button = $('delayButton');
  setBusy(button, true);
  badge.textContent = '测速中…';
  badge.classList.remove('running', 'failed');
  badge.title = '';
  try {
    const data = await api('/api/delay');
    badge.textContent = `延迟 ${finiteOr(data.delay_ms, 0)} ms`;
    badge.classList.add('running');
    badge.title = String(data.tag ?? '');
  } catch (error) {
    badge.textContent = '测速失败';
    badge.classList.add('failed');
    badge.title = messageOf(error);
  } finally {
    setBusy(button, false);
  }
}

function closeConnections(button, body, successMessage) {
  return runAction(
    button,
    async () => {
      await api('/api/connections/close', { method: 'POST', body });
      await refreshConnections();
    },
    successMessage,
  );
}

// Runs one user action with its button disabled, and reports the outcome as a toast.
async function runAction(button, work, successMessage) {
  setBusy(button, true);
  try {
    await work();
    if (successMessage) {
      toast(successMessage);
    }
  } catch (error) {
    toast(messageOf(error));
  } finally {
    setBusy(button, false);
  }
}

function setMode(button) {
  const mode = button.dataset.mode;
  return runAction(
    button,
    async () => {
      await api('/api/route-mode', { method: 'POST', body: { mode } });
      await refreshStatus();
    },
    `路由模式已设置为 ${mode}`,
  );
}

function startVPN(button, nodeID) {
  return runAction(
    button,
    async () => {
      await api('/api/start', { method: 'POST', json: idBody('node_id', nodeID) });
      await refreshStatus();
      await loadLogs();
    },
    'VPN 已启动',
  );
}

function selectNode(button, nodeID) {
  return runAction(
    button,
    async () => {
      await api('/api/select-node', { method: 'POST', json: idBody('id', nodeID) });
      await refreshStatus();
    },
    '节点已选择',
  );
}

function bindEvents() {
  const loginForm = $('loginForm');
  loginForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const button = event.submitter || loginForm.querySelector('button[type="submit"]');
    const email = $('emailInput').value;
    const password = $('passwordInput');
    runAction(
      button,
      async () => {
        await api('/api/login', { method: 'POST', body: { email, password: password.value } });
        password.value = '';
        await refreshStatus();
        await loadNodes().catch(() => {});
      },
      '登录成功',
    );
  });

  $('logoutButton').addEventListener('click', (event) => {
    runAction(
      event.currentTarget,
      async () => {
        await api('/api/logout', { method: 'POST', body: {} });
        // A node load still on its way belongs to the session that has just ended.
        nodesLoad++;
        setNodes([]);
        await refreshStatus();
      },
      '已退出登录',
    );
  });

  $('refreshButton').addEventListener('click', (event) => {
    runAction(event.currentTarget, async () => {
      await refreshStatus();
      await loadLogs();
    });
  });

  $('loadNodesButton').addEventListener('click', (event) => {
    runAction(event.currentTarget, loadNodes);
  });

  $('loadLogsButton').addEventListener('click', (event) => {
    runAction(event.currentTarget, loadLogs);
  });

  for (const id of ['modeRule', 'modeGlobal']) {
    $(id).addEventListener('click', (event) => setMode(event.currentTarget));
  }

  $('startButton').addEventListener('click', (event) => startVPN(event.currentTarget, null));

  $('stopButton').addEventListener('click', (event) => {
    runAction(
      event.currentTarget,
      async () => {
        await api('/api/stop', { method: 'POST', body: {} });
        await refreshStatus();
        await loadLogs();
      },
      'VPN 已停止',
    );
  });

  $('nodeFilter').addEventListener('input', applyFilter);
  $('nodesWrap').addEventListener('scroll', onNodesScroll, { passive: true });
  window.addEventListener('resize', onNodesScroll);

  $('followLogs').addEventListener('change', syncLive);
  document.addEventListener('visibilitychange', syncLive);
  $('delayButton').addEventListener('click', testDelay);
  $('closeAllButton').addEventListener('click', (event) =>
    closeConnections(event.currentTarget, { all: true }, '已关闭全部连接'),
  );
  $('connectionsBody').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-id]');
    if (button) {
      closeConnections(button, { id: button.dataset.id }, '连接已关闭');
    }
  });

  // Row buttons are replaced on every render, so one listener on the body serves them all.
  const nodesBody = $('nodesBody');
  nodesBody.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button || !nodesBody.contains(button)) {
      return;
    }
    const nodeID = button.dataset.id;
    if (button.dataset.action === 'select') {
      selectNode(button, nodeID);
    } else if (button.dataset.action === 'start') {
      startVPN(button, nodeID);
    }
  });
}

async function startUp() {
  try {
    await refreshStatus();
  } catch (error) {
    toast(messageOf(error));
    return;
  }
  // A signed-out user has no node list; that failure is expected and not worth a toast.
  await Promise.allSettled([loadLogs(), loadNodes()]);
}

bindEvents();
startUp();
