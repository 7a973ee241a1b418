// The console page driven in headless Chromium against a real `corvane web`, the fake account
// service and the stand-in engine. The cases run in order and share one server: a later case
// finds the session, default node and engine that an earlier one left.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { spawn } from 'node:child_process';

import { ARTIFACTS, World, request, sleep, stopChild, waitForText, waitForToast } from './harness.mjs';

const EMAIL = 'alice@example.com';

const NODES = [
  { id: 7, name: '东京 03', is_free: '0' },
  { id: 12, name: '<b>x</b>', is_free: '1' },
];

function envelope(data, code = 200, msg = 'ok') {
  return { code, msg, data };
}

function loginAnswer({ isVIP = true, mb = 1023.996, delay = 0 } = {}) {
  return {
    delay,
    body: envelope({ token: 'token-1', vip_end_time: '2026-03-01 00:00:00', is_vip: isVIP, mb }),
  };
}

const NODE_LIST = { body: envelope({ items: NODES }) };

function connectionInfo(node) {
  return { body: envelope({ id: node.id, name: node.name, config: { type: 'direct' } }) };
}

// What the stand-in engine reports as open; the first host is markup, which must stay text.
const CONNECTIONS = [
  {
    id: 'aaaa-1',
    upload: 1536,
    download: 3145728,
    start: '2026-01-01T00:00:00Z',
    chains: ['tokyo-01'],
    rule: 'final',
    metadata: { network: 'tcp', host: '<img src=x>.example', destinationIP: '93.184.216.34', destinationPort: '443' },
  },
  {
    id: 'bbbb-2',
    upload: 10,
    download: 20,
    start: '2026-01-01T00:00:00Z',
    chains: ['direct'],
    rule: 'ip_cidr',
    metadata: { host: '', destinationIP: '1.1.1.1', destinationPort: '853' },
  },
];
// The stand-in's traffic, one pair a second in turn, as the page shows the rates.
const TRAFFIC = [
  [2048, 16384],
  [4096, 65536],
  [1024, 8192],
];
const RATE_TEXT = new Set(['2.0 KB/s 16.0 KB/s', '4.0 KB/s 64.0 KB/s', '1.0 KB/s 8.0 KB/s']);

function near(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual} is not ${expected}`);
}

// The live view's own requests, made on their own schedule while the VPN runs.
const LIVE_PATHS = ['/api/traffic', '/api/connections', '/api/delay', '/api/logs/follow'];

// The /api/ requests of the page, without the start-up ones and the live view's, from index
// `from` on.
function apiCalls(world, from) {
  return world.apiRequests
    .slice(from)
    .filter((r) => !LIVE_PATHS.includes(r.path))
    .map((r) => `${r.method} ${r.path}`);
}

// The (x, y) points of one line of the speed chart.
async function chartPoints(page, id) {
  const text = await page.getAttribute(`#${id}`, 'points');
  return text
    .trim()
    .split(' ')
    .filter((p) => p !== '')
    .map((p) => p.split(',').map(Number));
}

async function startVPN(world, node) {
  world.account.script({
    'GET /node/list/v2': NODE_LIST,
    'POST /node/vip-connection-info/v2': connectionInfo(node),
  });
  const started = await request(world.port, 'POST', '/api/start', { node_id: node.id });
  assert.equal(started.status, 200, JSON.stringify(started.body));
}

async function login(page) {
  await page.fill('#emailInput', EMAIL);
  await page.fill('#passwordInput', 'secret');
  await page.click('#loginForm button[type="submit"]');
  await waitForToast(page, '登录成功');
}

// A node reply of 3,000 nodes cut in two inside a character, well past the 16 KiB the page shows
// first. The second node has the largest ID and a name that reads like the text between two nodes.
const BIG_NODE_ID = '9007199254740993';
function streamedNodeReply(prefix) {
  const items = Array.from({ length: 3000 }, (_, i) => ({ id: i + 1, name: `${prefix}-${i + 1} 大阪`, is_free: '0' }));
  items[1] = { id: 'BIG', name: 'Edge },{"id":5,"name":"x"}', is_free: '1' };
  const bytes = Buffer.from(JSON.stringify({ items }).replace('"id":"BIG"', `"id":${BIG_NODE_ID}`));
  const cut = bytes.indexOf(Buffer.from('大'), 100000) + 1;
  return { head: bytes.subarray(0, cut).toString('base64'), tail: bytes.subarray(cut).toString('base64') };
}

// Makes the page's /api/nodes answer with the head of `window.nodeReply` at once, and with its
// tail (or a broken connection) when the test calls window.finishNodes.
async function streamNodeReplies(page) {
  await page.evaluate(() => {
    const bytes = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const realFetch = window.fetch;
    window.fetch = (path, init) => {
      if (!String(path).startsWith('/api/nodes')) {
        return realFetch(path, init);
      }
      const { head, tail } = window.nodeReply;
      const body = new ReadableStream({
        start(controller) {
          controller.enqueue(bytes(head));
          window.finishNodes = (whole) => {
            if (whole) {
              controller.enqueue(bytes(tail));
              controller.close();
            } else {
              controller.error(new Error('连接中断'));
            }
          };
        },
      });
      return Promise.resolve(new Response(body, { headers: { 'Content-Type': 'application/json' } }));
    };
  });
}

describe('console page', { timeout: 240000 }, () => {
  const world = new World({
    engineEnv: {
      FAKE_ENGINE_CONNECTIONS: JSON.stringify(CONNECTIONS),
      FAKE_ENGINE_TRAFFIC: TRAFFIC.map(([up, down]) => `${up}:${down}`).join(','),
    },
  });
  let page = null;

  before(async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await world.start();
  });

  after(async () => {
    await world.stop();
  });

  afterEach(async () => {
    if (page) {
      await page.close();
      page = null;
    }
  });

  test('loads signed out: initial values, logout disabled, no error for the node list', async () => {
    page = await world.openConsole();

    assert.equal(await page.title(), 'Corvane');
    await waitForText(page, '#accountValue', '未登录');
    assert.equal(await page.isDisabled('#logoutButton'), true);
    assert.equal(await page.textContent('#vpnBadge'), '未运行');
    assert.equal(await page.locator('#vpnBadge.running').count(), 0);
    for (const [id, text] of [
      ['#vipValue', '-'],
      ['#trafficValue', '-'],
      ['#selectedNodeValue', '未选择'],
      ['#runningNodeValue', '-'],
      ['#pidValue', '-'],
      ['#logsOutput', '暂无日志'],
    ]) {
      assert.equal(await page.textContent(id), text, id);
    }
    // No saved mode: Global is the effective one.
    assert.equal(await page.locator('#modeGlobal.active').count(), 1);
    assert.equal(await page.locator('#modeRule.active').count(), 0);
    assert.equal(await page.textContent('#nodesBody td.empty[colspan="3"]'), '暂无节点数据');
    // The node list answered 401 while signed out; the start-up keeps quiet about it.
    assert.equal(await page.isHidden('#toast'), true);
    assert.deepEqual(
      world.apiRequests.map((r) => `${r.method} ${r.path}`).sort(),
      ['GET /api/logs?limit=200', 'GET /api/nodes', 'GET /api/status'],
    );
  });

  test('login failure shows the server message, keeps the password, disables only its button', async () => {
    page = await world.openConsole();
    world.account.script({ 'PUT /user/login': loginAnswer({ isVIP: false, delay: 0.8 }) });
    const from = world.apiRequests.length;

    await page.fill('#emailInput', EMAIL);
    await page.fill('#passwordInput', ' secret pass ');
    const submit = '#loginForm button[type="submit"]';
    await page.click(submit);
    // The answer is delayed: the action is still running.
    assert.equal(await page.isDisabled(submit), true);
    assert.equal(await page.isEnabled('#refreshButton'), true);

    await waitForToast(page, '请先前往官网购买会员。');
    assert.equal(await page.isEnabled(submit), true);
    assert.equal(await page.inputValue('#passwordInput'), ' secret pass ');
    assert.equal(await page.textContent('#accountValue'), '未登录');

    const sent = world.apiRequests.slice(from).find((r) => r.path === '/api/login');
    assert.deepEqual(JSON.parse(sent.body), { email: EMAIL, password: ' secret pass ' });
  });

  test('login success clears the password, shows the account and loads the nodes', async () => {
    page = await world.openConsole();
    world.account.script({ 'PUT /user/login': loginAnswer(), 'GET /node/list/v2': NODE_LIST });
    const from = world.apiRequests.length;

    await login(page);

    assert.equal(await page.inputValue('#passwordInput'), '');
    assert.equal(await page.inputValue('#emailInput'), EMAIL);
    assert.deepEqual(apiCalls(world, from), ['POST /api/login', 'GET /api/status', 'GET /api/nodes']);
    assert.equal(await page.textContent('#accountValue'), EMAIL);
    assert.equal(await page.textContent('#vipValue'), '2026-03-01 00:00:00');
    assert.equal(await page.textContent('#trafficValue'), '1024.00 MB');
    assert.equal(await page.isEnabled('#logoutButton'), true);

    const rows = page.locator('#nodesBody tr');
    assert.equal(await rows.count(), 2);
    assert.deepEqual(await rows.nth(0).locator('td').allTextContents(), ['7', '东京 03', '选择启动']);
    // Markup in a node name is shown as text, never interpreted.
    assert.equal(await rows.nth(1).locator('td').nth(1).textContent(), '<b>x</b>');
    assert.equal(await page.locator('#nodesBody b').count(), 0);
  });

  test('traffic is shown in MB below 1024 and in GB from 1024 on', async () => {
    page = await world.openConsole();
    const shown = await page.evaluate(() =>
      [1023.996, 1024, 1536, 512.5, 0, undefined, null, '12'].map((v) => formatTraffic(v)),
    );
    assert.deepEqual(shown, [
      '1024.00 MB',
      '1.00 GB',
      '1.50 GB',
      '512.50 MB',
      '0.00 MB',
      '-',
      '-',
      '-',
    ]);

    // The same through a real session.
    world.account.script({ 'PUT /user/login': loginAnswer({ mb: 1024 }), 'GET /node/list/v2': NODE_LIST });
    await login(page);
    assert.equal(await page.textContent('#trafficValue'), '1.00 GB');
  });

  test('a row\'s select button makes that node the default', async () => {
    page = await world.openConsole();
    const from = world.apiRequests.length;

    await page.click('#nodesBody button[data-action="select"][data-id="12"]');
    await waitForToast(page, '节点已选择');

    await waitForText(page, '#selectedNodeValue', '12');
    const sent = world.apiRequests.slice(from).find((r) => r.path === '/api/select-node');
    assert.deepEqual(JSON.parse(sent.body), { id: 12 });
    assert.deepEqual(apiCalls(world, from), ['POST /api/select-node', 'GET /api/status']);
  });

  test('a row\'s start button starts that node and shows the engine log', async () => {
    page = await world.openConsole();
    world.account.script({
      'GET /node/list/v2': NODE_LIST,
      'POST /node/vip-connection-info/v2': connectionInfo(NODES[1]),
    });
    const from = world.apiRequests.length;

    const start = '#nodesBody button[data-action="start"][data-id="12"]';
    await page.click(start);
    await waitForToast(page, 'VPN 已启动');

    const sent = world.apiRequests.slice(from).find((r) => r.path === '/api/start');
    assert.deepEqual(JSON.parse(sent.body), { node_id: 12 });
    assert.deepEqual(apiCalls(world, from), [
      'POST /api/start',
      'GET /api/status',
      'GET /api/logs?limit=200',
    ]);
    assert.equal(await page.textContent('#vpnBadge'), '运行中');
    assert.equal(await page.locator('#vpnBadge.running').count(), 1);
    assert.equal(await page.textContent('#runningNodeValue'), '<b>x</b>');
    assert.equal(await page.textContent('#pidValue'), String(world.recordedEnginePID()));
    assert.match(await page.textContent('#pidValue'), /^[1-9]\d*$/);
    assert.notEqual(await page.textContent('#logsOutput'), '暂无日志');
    assert.equal(await page.isEnabled(start), true);
  });

  test('wide layout: two columns, nodes across both, logs beside the empty first column', async () => {
    page = await world.openConsole({ viewport: { width: 1280, height: 900 } });
    const box = async (selector) => page.locator(selector).boundingBox();
    const [login, status, nodes, logs, layout] = await Promise.all(
      ['.login-panel', '.status-panel', '.node-panel', '.log-panel', '.layout'].map(box),
    );

    const viewportWidth = await page.evaluate(() => document.documentElement.clientWidth);
    near(login.width, 340, 'login column');
    near(status.y, login.y, 'status beside login');
    near(status.x, login.x + login.width + 16, 'second column after a 16 px gap');
    near(nodes.x, layout.x, 'nodes from the first column');
    near(nodes.width, layout.width, 'nodes across both columns');
    assert.ok(nodes.y > status.y + status.height - 1, 'nodes below the first row');
    near(logs.x, status.x, 'logs in the second column');
    near(logs.width, status.width, 'logs as wide as the second column');
    assert.ok(logs.y > nodes.y + nodes.height - 1, 'logs below the nodes');
    // The frame is 1180 px wide and centred.
    near(layout.width, 1180, 'frame width');
    near(layout.x, (viewportWidth - 1180) / 2, 'frame centred');
    // Three status cells to a row.
    const cells = await page.locator('.status-grid > div').evaluateAll((els) =>
      els.map((el) => Math.round(el.getBoundingClientRect().top)),
    );
    assert.equal(new Set(cells).size, 2);

    await page.screenshot({ path: path.join(ARTIFACTS, 'console-wide.png'), fullPage: true });
  });

  test('narrow layout at 800 px: panels, top bar, controls and status cells stack', async () => {
    page = await world.openConsole({ viewport: { width: 800, height: 1000 } });
    const boxes = await Promise.all(
      ['.login-panel', '.status-panel', '.node-panel', '.log-panel'].map((s) =>
        page.locator(s).boundingBox(),
      ),
    );
    const viewportWidth = await page.evaluate(() => document.documentElement.clientWidth);
    near(boxes[0].width, viewportWidth - 32, 'panel width');
    for (let i = 1; i < boxes.length; i++) {
      near(boxes[i].x, boxes[0].x, `panel ${i} x`);
      near(boxes[i].width, boxes[0].width, `panel ${i} width`);
      // Document order, 16 px apart.
      near(boxes[i].y - (boxes[i - 1].y + boxes[i - 1].height), 16, `panel ${i} gap`);
    }

    const heading = await page.locator('.topbar h1').boundingBox();
    const actions = await page.locator('.topbar .actions').boundingBox();
    assert.ok(actions.y >= heading.y + heading.height, 'top bar actions below the heading');
    const segmented = await page.locator('.segmented').boundingBox();
    const controls = await page.locator('.control-row .actions').boundingBox();
    assert.ok(controls.y >= segmented.y + segmented.height, 'start/stop below the mode group');
    near(segmented.width, controls.width, 'mode group and buttons stretch alike');

    const lefts = await page.locator('.status-grid > div').evaluateAll((els) =>
      els.map((el) => Math.round(el.getBoundingClientRect().left)),
    );
    assert.equal(new Set(lefts).size, 1, 'one status column');

    await page.screenshot({ path: path.join(ARTIFACTS, 'console-narrow.png'), fullPage: true });
  });

  test('route-mode buttons switch the running engine and mark the active mode', async () => {
    page = await world.openConsole();
    for (const [button, mode] of [
      ['#modeRule', 'rule'],
      ['#modeGlobal', 'global'],
    ]) {
      const from = world.apiRequests.length;
      await page.click(button);
      await waitForToast(page, `路由模式已设置为 ${mode}`);
      const sent = world.apiRequests.slice(from).find((r) => r.path === '/api/route-mode');
      assert.deepEqual(JSON.parse(sent.body), { mode });
      assert.equal(await page.locator(`${button}.active`).count(), 1, `${button} active`);
      assert.equal(await page.locator('.segmented button.active').count(), 1);

      const status = await request(world.port, 'GET', '/api/status');
      assert.equal(status.body.vpn.current_route_mode, mode);
    }
  });

  test('refresh reads the status, then the logs; the log button reloads the logs', async () => {
    page = await world.openConsole();
    await page.evaluate(() => {
      document.getElementById('logsOutput').textContent = 'stale';
    });
    let from = world.apiRequests.length;
    await page.click('#refreshButton');
    await page.waitForFunction(() => document.getElementById('logsOutput').textContent !== 'stale');
    assert.deepEqual(apiCalls(world, from), ['GET /api/status', 'GET /api/logs?limit=200']);

    await page.evaluate(() => {
      document.getElementById('logsOutput').textContent = 'stale';
    });
    from = world.apiRequests.length;
    const [reply] = await Promise.all([
      page.waitForResponse((res) => res.url().includes('/api/logs')),
      page.click('#loadLogsButton'),
    ]);
    const { lines } = await reply.json();
    assert.ok(lines.length > 0, 'the engine has written to its log');
    await waitForText(page, '#logsOutput', lines.join('\n'));
    assert.deepEqual(apiCalls(world, from), ['GET /api/logs?limit=200']);
    assert.equal(await page.isHidden('#toast'), true, 'no toast without a success message');
  });

  test('stop stops the engine; the start button starts the default node again', async () => {
    page = await world.openConsole();
    let from = world.apiRequests.length;
    await page.click('#stopButton');
    await waitForToast(page, 'VPN 已停止');
    assert.deepEqual(apiCalls(world, from), ['POST /api/stop', 'GET /api/status', 'GET /api/logs?limit=200']);
    assert.equal(await page.textContent('#vpnBadge'), '未运行');
    assert.equal(await page.locator('#vpnBadge.running').count(), 0);
    assert.equal(await page.textContent('#runningNodeValue'), '-');
    assert.equal(await page.textContent('#pidValue'), '-');
    // Stopped: the saved mode (the last one set) decides which button is active.
    assert.equal(await page.locator('#modeGlobal.active').count(), 1);

    world.account.script({
      'GET /node/list/v2': NODE_LIST,
      'POST /node/vip-connection-info/v2': connectionInfo(NODES[0]),
    });
    from = world.apiRequests.length;
    await page.click('#startButton');
    await waitForToast(page, 'VPN 已启动');
    const sent = world.apiRequests.slice(from).find((r) => r.path === '/api/start');
    assert.deepEqual(JSON.parse(sent.body), { node_id: null });
    assert.equal(await page.textContent('#runningNodeValue'), '东京 03');

    await page.click('#stopButton');
    await waitForToast(page, 'VPN 已停止');
    assert.equal(await page.textContent('#vpnBadge'), '未运行');
  });

  test('a 502 reply without JSON ends as "请求失败：502" and leaves the table alone', async () => {
    page = await world.openConsole();
    const rowsBefore = await page.locator('#nodesBody tr').count();
    await page.route('**/api/nodes', (route) =>
      route.fulfill({ status: 502, contentType: 'text/html', body: '<html>Bad Gateway</html>' }),
    );
    await page.click('#loadNodesButton');
    await waitForToast(page, '请求失败：502');
    assert.equal(await page.locator('#nodesBody tr').count(), rowsBefore);
    assert.equal(await page.isEnabled('#loadNodesButton'), true);
  });

  test('a failed status at start-up is shown, and the logs and nodes are not asked for', async () => {
    page = await world.context.newPage();
    await page.route('**/api/status', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"状态读取失败"}' }),
    );
    const from = world.apiRequests.length;
    await page.goto(world.url);
    await waitForToast(page, '状态读取失败');
    assert.deepEqual(apiCalls(world, from), ['GET /api/status']);
    assert.equal(await page.textContent('#accountValue'), '未登录', 'the initial values stay');
  });

  test('a new toast replaces the old one at once and restarts the 4200 ms timer', async () => {
    page = await world.context.newPage();
    await page.clock.install();
    await page.goto(world.url);
    await page.evaluate(() => toast('第一条'));
    await page.clock.runFor(3000);
    await page.evaluate(() => toast('第二条'));
    assert.equal(await page.textContent('#toast'), '第二条');
    await page.clock.runFor(3000);
    assert.equal(await page.isVisible('#toast'), true, 'the first timer no longer hides it');
    await page.clock.runFor(1300);
    assert.equal(await page.isHidden('#toast'), true);
  });

  test('10,000 nodes: only the rows in view are in the page, scrolling and the filter reach any of them', async () => {
    // 2^53 + 1: a JavaScript number would read it as 2^53, the ID of another node.
    const big = '9007199254740993';
    const items = Array.from({ length: 10000 }, (_, i) => ({ id: i + 1, name: `Node-${i + 1} 大阪`, is_free: '0' }));
    items[9998] = { id: 'BIG', name: 'Edge 边缘', is_free: '1' };
    items[9999] = { id: 'NEIGHBOUR', name: 'Neighbour', is_free: '1' };
    const body = JSON.stringify(envelope({ items }))
      .replace('"id":"BIG"', `"id":${big}`)
      .replace('"id":"NEIGHBOUR"', '"id":9007199254740992');
    world.account.script({ 'GET /node/list/v2': { body } });
    page = await world.openConsole();
    const rows = page.locator('#nodesBody tr');
    const firstCells = async () => rows.first().locator('td').allTextContents();

    const rendered = await rows.count();
    assert.ok(rendered > 5 && rendered < 100, `${rendered} rows rendered`);
    assert.deepEqual(await firstCells(), ['1', 'Node-1 大阪', '选择启动']);

    // The bottom of the scrolled table shows the last nodes, with their IDs digit for digit.
    await page.locator('#nodesWrap').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await waitForText(page, '#nodesBody tr:last-child td:first-child', '9007199254740992');
    const ids = await page.locator('#nodesBody tr td:first-child').allTextContents();
    assert.deepEqual(ids.slice(-3), ['9998', big, '9007199254740992']);

    // The filter matches IDs and names, ignoring case, as the user types.
    const cases = [
      { query: 'node-4321 ', expect: [['4321', 'Node-4321 大阪']] },
      { query: '边缘', expect: [[big, 'Edge 边缘']] },
      { query: 'EDGE', expect: [[big, 'Edge 边缘']] },
      { query: big, expect: [[big, 'Edge 边缘']] },
      { query: '9998', expect: [['9998', 'Node-9998 大阪']] },
    ];
    for (const { query, expect } of cases) {
      await page.fill('#nodeFilter', query);
      const shown = await rows.evaluateAll((trs) =>
        trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, 2).map((td) => td.textContent)),
      );
      assert.deepEqual(shown, expect, `filter ${JSON.stringify(query)}`);
    }
    await page.fill('#nodeFilter', 'no such node');
    assert.equal(await page.textContent('#nodesBody td.empty[colspan="3"]'), '没有匹配的节点');

    // A filtered row's buttons act on that row's node, its ID sent as the exact integer.
    await page.fill('#nodeFilter', 'edge');
    const from = world.apiRequests.length;
    await page.click(`#nodesBody button[data-action="select"][data-id="${big}"]`);
    await waitForToast(page, '节点已选择');
    const sent = world.apiRequests.slice(from).find((r) => r.path === '/api/select-node');
    assert.equal(sent.body, `{"id":${big}}`);
    await waitForText(page, '#selectedNodeValue', big);

    // Cleared, the filter gives the whole list back from the top.
    await page.fill('#nodeFilter', '');
    assert.deepEqual(await firstCells(), ['1', 'Node-1 大阪', '选择启动']);
  });

  test('a long node list shows its first rows while the rest is on the way; one that breaks off leaves the list as it was', async () => {
    const big = BIG_NODE_ID;
    page = await world.openConsole();
    await streamNodeReplies(page);
    const firstRows = () =>
      page.locator('#nodesBody tr').evaluateAll((trs) =>
        trs.slice(0, 2).map((tr) => [...tr.querySelectorAll('td')].slice(0, 2).map((td) => td.textContent)),
      );
    const bottomShowsLast = async () => {
      await page.locator('#nodesWrap').evaluate((el) => (el.scrollTop = el.scrollHeight));
      await waitForText(page, '#nodesBody tr:last-child td:first-child', '3000');
    };

    for (const { prefix, whole } of [
      { prefix: 'Node', whole: true },
      { prefix: 'Other', whole: false },
    ]) {
      await page.evaluate((r) => (window.nodeReply = r), streamedNodeReply(prefix));
      await page.click('#loadNodesButton');
      await waitForText(page, '#nodesBody tr:first-child td:nth-child(2)', `${prefix}-1 大阪`);
      assert.deepEqual(await firstRows(), [['1', `${prefix}-1 大阪`], [big, 'Edge },{"id":5,"name":"x"}']]);
      assert.equal(await page.locator(`#nodesBody button[data-id="${big}"]`).count(), 2, 'both buttons carry the exact ID');
      assert.equal(await page.isDisabled('#loadNodesButton'), true, 'the rest of the reply is still on the way');
      await page.evaluate((w) => window.finishNodes(w), whole);
      if (!whole) {
        await waitForToast(page, '连接中断');
      }
      await page.waitForFunction(() => !document.getElementById('loadNodesButton').disabled);
      // Whole, the list is the new one; broken off, it is the one before: all 3000 nodes either way.
      assert.deepEqual(await firstRows(), [['1', 'Node-1 大阪'], [big, 'Edge },{"id":5,"name":"x"}']]);
      await bottomShowsLast();
    }
  });

  test('live view: the chart moves with the engine\'s traffic, totals and latency show, streams end with the VPN', async () => {
    await startVPN(world, NODES[0]);
    page = await world.openConsole();
    await page.waitForSelector('#livePanel', { state: 'visible' });
    await waitForText(page, '#delayBadge', '延迟 87 ms');
    assert.equal(await page.isHidden('#supervisorInfo'), true, 'nothing about a supervisor');

    // Three samples in: each shown pair of rates is one the engine sent, and the chart has a
    // point per sample, the largest rate at the top.
    await page.waitForFunction(() => document.getElementById('downLine').getAttribute('points').split(' ').length >= 3, null, { timeout: 10000 });
    const rates = async () =>
      `${await page.textContent('#upRateValue')} ${await page.textContent('#downRateValue')}`;
    assert.ok(RATE_TEXT.has(await rates()), await rates());
    assert.match(await page.textContent('#upTotalValue'), /^\d+(\.\d)? (B|KB|MB)$/);
    assert.match(await page.textContent('#downTotalValue'), /^\d+(\.\d)? (B|KB|MB)$/);
    const before = await chartPoints(page, 'downLine');
    const ys = before.map(([, y]) => y);
    assert.ok(new Set(ys).size >= 2, `the line follows the varying rate: ${ys}`);
    near(Math.min(...ys), 8, 'the peak at the top');
    assert.equal(await page.textContent('#chartPeak'), '峰值 64.0 KB/s');

    // A second later the chart has moved: one more point, the newest at the right edge.
    await page.waitForFunction(
      (n) => document.getElementById('downLine').getAttribute('points').split(' ').length > n,
      Math.min(before.length, 59),
      { timeout: 5000 },
    );
    const after = await chartPoints(page, 'downLine');
    near(after[after.length - 1][0], 600, 'newest point at the right');
    assert.ok(after[0][0] < before[0][0], 'older points move left');
    await page.locator('#livePanel').screenshot({ path: path.join(ARTIFACTS, 'console-live-chart.png') });

    // Hidden, the page lets its streams go; shown again, it opens them again.
    const open = () => page.evaluate(() => live.traffic !== null);
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { value: true, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal(await open(), false);
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { value: false, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal(await open(), true);

    // The re-test button measures again.
    const from = world.apiRequests.length;
    await page.click('#delayButton');
    await waitForText(page, '#delayBadge', '延迟 87 ms');
    assert.ok(world.apiRequests.slice(from).some((r) => r.path === '/api/delay'));

    await page.click('#stopButton');
    await waitForToast(page, 'VPN 已停止');
    assert.equal(await page.isHidden('#livePanel'), true);
    assert.equal(await open(), false, 'the traffic stream is closed');
  });

  test('connections: engine text stays text, a connection closed on the page is gone from the engine, close all empties it', async () => {
    await startVPN(world, NODES[0]);
    page = await world.openConsole();
    const rows = page.locator('#connectionsBody tr');
    await page.waitForFunction(() => document.querySelectorAll('#connectionsBody button[data-id]').length === 2);
    const cells = await rows.first().locator('td').allTextContents();
    assert.deepEqual(cells.slice(0, 5), ['<img src=x>.example:443', 'final', 'tokyo-01', '1.5 KB', '3.0 MB']);
    assert.match(cells[5], /^\d+h\d{2}m$/);
    assert.equal(await page.locator('#connectionsBody img').count(), 0);
    assert.equal(await page.textContent('#connectionCount'), '2');
    await page.screenshot({ path: path.join(ARTIFACTS, 'console-live.png'), fullPage: true });

    // At 800 px, in the system's dark scheme: the page follows it, and nothing runs off the side.
    await page.setViewportSize({ width: 800, height: 1000 });
    await page.emulateMedia({ colorScheme: 'dark' });
    const look = await page.evaluate(() => ({
      background: getComputedStyle(document.body).backgroundColor,
      panel: getComputedStyle(document.getElementById('livePanel')).backgroundColor,
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      tableOverflow: (({ scrollWidth, clientWidth }) => scrollWidth - clientWidth)(
        document.querySelector('.connections-wrap'),
      ),
    }));
    assert.deepEqual(look, {
      background: 'rgb(15, 17, 21)',
      panel: 'rgb(23, 26, 33)',
      overflow: 0,
      tableOverflow: 0,
    });
    await page.screenshot({ path: path.join(ARTIFACTS, 'console-live-dark-800.png'), fullPage: true });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.click('#connectionsBody button[data-id="bbbb-2"]');
    await waitForToast(page, '连接已关闭');
    const listed = await request(world.port, 'GET', '/api/connections');
    assert.deepEqual(listed.body.connections.map((c) => c.id), ['aaaa-1']);
    await page.waitForFunction(() => document.querySelectorAll('#connectionsBody button[data-id]').length === 1);

    await page.click('#closeAllButton');
    await waitForToast(page, '已关闭全部连接');
    assert.deepEqual((await request(world.port, 'GET', '/api/connections')).body.connections, []);
    await waitForText(page, '#connectionsBody td.empty', '暂无连接');
    assert.equal(await page.textContent('#connectionCount'), '0');
  });

  test('following the log shows a line appended to the engine log, as text', async () => {
    page = await world.openConsole();
    await page.waitForSelector('#livePanel', { state: 'visible' });
    const followed = page.waitForResponse((res) => res.url().includes('/api/logs/follow'));
    await page.check('#followLogs');
    await followed; // the console follows the log from here on
    const line = `appended ${Date.now()} <b>not bold</b>`;
    fs.appendFileSync(path.join(world.stateDir, 'sing-box.log'), `${line}\n`);
    await page.waitForFunction(
      (text) => document.getElementById('logsOutput').textContent.endsWith(text),
      line,
      { timeout: 10000 },
    );
    assert.equal(await page.locator('#logsOutput b').count(), 0);

    await page.uncheck('#followLogs');
    assert.equal(await page.evaluate(() => live.follow), null);
    await request(world.port, 'POST', '/api/stop', {});
  });

  test('a supervised VPN shows its supervisor, restart count and last restart', async () => {
    world.account.script({
      'GET /node/list/v2': NODE_LIST,
      'POST /node/vip-connection-info/v2': connectionInfo(NODES[0]),
    });
    const run = spawn(world.binary, ['run', '--node', String(NODES[0].id)], {
      env: world.env,
      stdio: 'ignore',
    });
    try {
      let supervisor = null;
      for (let i = 0; i < 100 && !supervisor; i++) {
        const status = await request(world.port, 'GET', '/api/status');
        supervisor = status.body.vpn?.running ? status.body.vpn.supervisor : null;
        if (!supervisor) {
          await sleep(200);
        }
      }
      assert.ok(supervisor, 'corvane run supervises the engine');
      page = await world.openConsole();
      await waitForText(page, '#supervisorValue', `守护进程：运行中，PID：${run.pid}`);
      assert.equal(await page.textContent('#restartsValue'), '自动重启：0 次，最近一次：无');
      assert.equal(await page.isVisible('#supervisorInfo'), true);

      await page.click('#stopButton');
      await waitForToast(page, 'VPN 已停止');
      assert.equal(await page.isHidden('#supervisorInfo'), true);
    } finally {
      await stopChild(run);
    }
  });

  test('logout empties the table and leaves the logout button disabled; a node list still on its way does not fill it again', async () => {
    page = await world.openConsole();
    assert.ok((await page.locator('#nodesBody button[data-action]').count()) > 0);
    await streamNodeReplies(page);
    await page.evaluate((r) => (window.nodeReply = r), streamedNodeReply('Late'));
    await page.click('#loadNodesButton');
    await waitForText(page, '#nodesBody tr:first-child td:nth-child(2)', 'Late-1 大阪');
    const from = world.apiRequests.length;

    await page.click('#logoutButton');
    await waitForToast(page, '已退出登录');
    await page.evaluate(() => window.finishNodes(true));
    await page.waitForFunction(() => !document.getElementById('loadNodesButton').disabled);

    const sent = world.apiRequests.slice(from).find((r) => r.path === '/api/logout');
    assert.deepEqual(JSON.parse(sent.body), {});
    assert.equal(await page.textContent('#nodesBody td.empty'), '暂无节点数据');
    assert.equal(await page.textContent('#accountValue'), '未登录');
    // The action has ended, and the status it fetched says nobody is signed in.
    assert.equal(await page.isDisabled('#logoutButton'), true);
  });

  test('every request carries Content-Type: application/json, GET included', () => {
    const methods = new Set(world.apiRequests.map((r) => r.method));
    assert.deepEqual([...methods].sort(), ['GET', 'POST']);
    const without = world.apiRequests.filter((r) => r.contentType !== 'application/json');
    assert.deepEqual(without, []);
  });
});
