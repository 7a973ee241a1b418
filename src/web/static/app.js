'use strict';

// What the page last heard from the server; nothing else is kept, and nothing is stored in the
// browser.
const state = {
  status: null,
  nodes: [],
};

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

// Sends one request to the console's JSON API and returns the parsed reply, or throws an Error
// carrying the server's message.
async function api(path, options = {}) {
  const init = {
    method: options.method || 'GET',
    headers: { 'Content-Type': 'application/json' },
  };
  if (options.body !== undefined) {
    init.body = JSON.stringify(options.body);
  }
  const response = await fetch(path, init);
  let data;
  try {
    data = await response.json();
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
    typeof selected === 'number' && selected !== 0 ? String(selected) : '未选择';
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

function renderNodes() {
  const body = $('nodesBody');
  if (state.nodes.length === 0) {
    body.innerHTML = '<tr><td class="empty" colspan="3">暂无节点数据</td></tr>';
    return;
  }
  body.innerHTML = state.nodes
    .map((node) => {
      // The ID goes in as a number: whatever the reply held, its text cannot carry markup.
      const id = Number(node.id);
      const name = escapeHTML(node.name ?? '');
      return (
        `<tr><td>${id}</td><td>${name}</td><td>` +
        `<button type="button" class="ghost" data-action="select" data-id="${id}">选择</button>` +
        `<button type="button" data-action="start" data-id="${id}">启动</button>` +
        '</td></tr>'
      );
    })
    .join('');
}

async function refreshStatus() {
  state.status = await api('/api/status');
  renderStatus();
}

async function loadNodes() {
  const data = await api('/api/nodes');
  state.nodes = Array.isArray(data.items) ? data.items : [];
  renderNodes();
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
      await api('/api/start', { method: 'POST', body: { node_id: nodeID } });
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
      await api('/api/select-node', { method: 'POST', body: { id: nodeID } });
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
        state.nodes = [];
        renderNodes();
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

  // Row buttons are replaced on every render, so one listener on the body serves them all.
  const nodesBody = $('nodesBody');
  nodesBody.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button || !nodesBody.contains(button)) {
      return;
    }
    const nodeID = Number(button.dataset.id);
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
