'use strict';

// What the page last heard from the server; nothing else is kept, and nothing is stored in the
// browser.
const state = {
  status: null,
  nodes: [],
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

// Node IDs are 64-bit integers, beyond what a JavaScript number holds exactly (2^53). They are
// quoted in the reply's text before it is parsed, so that they arrive as their decimal text,
// digit for digit. In JSON text every quote inside a string is escaped, so `"id":` followed by
// a number can only be a member; one pass over the text costs far less than a reviver called
// for every value of a large node list.
const ID_MEMBERS = /"(id|selected_node_id)"(\s*:\s*)(-?\d+)(?![\d.eE])/g;
const INTEGER = /^-?\d+$/;

function quoteIDs(text) {
  return text.replace(ID_MEMBERS, '"$1"$2"$3"');
}

// A request body carrying one node ID as the JSON integer it is; anything else is null.
function idBody(key, id) {
  return `{${JSON.stringify(key)}:${typeof id === 'string' && INTEGER.test(id) ? id : 'null'}}`;
}

// Sends one request to the console's JSON API and returns the parsed reply, or throws an Error
// carrying the server's message. `options.json` is a body already in JSON form.
async function api(path, options = {}) {
  const init = {
    method: options.method || 'GET',
    headers: { 'Content-Type': 'application/json' },
  };
  if (options.json !== undefined) {
    init.body = options.json;
  } else if (options.body !== undefined) {
    init.body = JSON.stringify(options.body);
  }
  const response = await fetch(path, init);
  let data;
  try {
    data = JSON.parse(quoteIDs(await response.text()));
  } catch {
    data = {};
  }
  // A reply that is JSON but not an object (a bare null, say) carries nothing the page can use.
  if (data === null || typeof data !== 'object') {
    data = {};
  }
  if (!response.ok) {
    const text = typeof data.error === 'string' && data.error !== '' ? data.error : '';
    throw new Error(text || `请求失败：${response.status}`);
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

  const selected = status.selected_node_id;
  $('selectedNodeValue').textContent =
    typeof selected === 'string' && INTEGER.test(selected) && Number(selected) !== 0
      ? selected
      : '未选择';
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

function setNodes(items) {
  state.nodes = items.map((node) => {
    const id = idText(node.id);
    const name = String(node.name ?? '');
    return { id, name, key: `${id}\n${name}`.toLowerCase() };
  });
  applyFilter();
}

// Keeps the nodes whose ID or name holds the filter text, ignoring case.
function applyFilter() {
  const query = $('nodeFilter').value.trim().toLowerCase();
  state.shown = query === '' ? state.nodes : state.nodes.filter((node) => node.key.includes(query));
  $('nodesWrap').scrollTop = 0;
  renderNodes(true);
}

function rowHTML(node) {
  return (
    `<tr><td>${node.id}</td><td>${escapeHTML(node.name)}</td><td>` +
    `<button type="button" class="ghost" data-action="select" data-id="${node.id}">选择</button>` +
    `<button type="button" data-action="start" data-id="${node.id}">启动</button>` +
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
  renderStatus();
}

async function loadNodes() {
  const data = await api('/api/nodes');
  setNodes(Array.isArray(data.items) ? data.items : []);
}

async function loadLogs() {
  const data = await api(`/api/logs?limit=${LOG_LIMIT}`);
  const lines = Array.isArray(data.lines) ? data.lines : [];
  const output = $('logsOutput');
  output.textContent = lines.length > 0 ? lines.join('\n') : '暂无日志';
  // The newest lines are the ones wanted; keep them in view.
  output.scrollTop = output.scrollHeight;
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
