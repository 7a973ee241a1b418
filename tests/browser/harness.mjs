// The world the console page runs in during the browser tests: a sandboxed home, a stand-in
// engine directory, the fake account service, a real `corvane web` and a headless Chromium.
// Every process started here is stopped again by its PID.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const CHROMIUM = '/usr/bin/chromium';
export const FAKE_ACCOUNT = path.resolve(here, '../fakes/fake_account.py');
export const ARTIFACTS = path.join(here, 'artifacts');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The template the stand-in engine accepts: a mixed inbound, the outbound the node replaces, and
// the controller on its fixed address.
const ENGINE_TEMPLATE = {
  log: { level: 'info' },
  inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 2080 }],
  outbounds: [
    { type: 'direct', tag: 'proxy' },
    { type: 'direct', tag: 'direct' },
  ],
  experimental: { clash_api: { external_controller: '127.0.0.1:39090', default_mode: 'rule' } },
};

function requiredFile(variable) {
  const value = process.env[variable];
  if (!value) {
    throw new Error(`${variable} is not set: it must name the built executable`);
  }
  if (!fs.existsSync(value)) {
    throw new Error(`${variable}=${value} does not exist: build it first`);
  }
  return value;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Resolves when the child has ended (at once if it already has).
function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve();
  }
  return new Promise((resolve) => child.once('exit', resolve));
}

// Stops one child by its PID: SIGTERM, then SIGKILL when it has not ended within `graceMs`.
export async function stopChild(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) {
    return;
  }
  child.kill('SIGTERM');
  const ended = await Promise.race([exited(child).then(() => true), sleep(graceMs).then(() => false)]);
  if (!ended) {
    child.kill('SIGKILL');
    await exited(child);
  }
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// One request to a local HTTP server; resolves with the status and the parsed (or raw) body.
export function request(port, method, pathname, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: pathname,
        headers: payload ? { 'Content-Type': 'application/json' } : {},
      },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let data = text;
          try {
            data = JSON.parse(text);
          } catch {
            // Not JSON: the caller gets the text.
          }
          resolve({ status: res.statusCode, body: data });
        });
      },
    );
    req.on('error', reject);
    req.end(payload);
  });
}

// The account service stand-in, answering from a script that the test rewrites as it goes.
class FakeAccount {
  constructor(dir) {
    this.dir = dir;
    this.child = null;
    this.port = 0;
  }

  async start() {
    fs.mkdirSync(this.dir, { recursive: true });
    this.child = spawn('python3', [FAKE_ACCOUNT, '--dir', this.dir], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.port = await new Promise((resolve, reject) => {
      let text = '';
      this.child.stdout.on('data', (chunk) => {
        text += chunk;
        const newline = text.indexOf('\n');
        if (newline >= 0) {
          resolve(Number(text.slice(0, newline).trim()));
        }
      });
      this.child.once('exit', (code) => reject(new Error(`fake account service exited (${code})`)));
      this.child.once('error', reject);
    });
  }

  get baseURL() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Replaces the whole script: {"METHOD /path": {status, body, delay}}; bodies given as objects
  // are written as JSON.
  script(answers) {
    const script = {};
    for (const [key, answer] of Object.entries(answers)) {
      const body = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      script[key] = { status: 200, ...answer, body };
    }
    // Written aside and renamed, so the server never reads half a script.
    const file = path.join(this.dir, 'script.json');
    fs.writeFileSync(`${file}.tmp`, JSON.stringify(script));
    fs.renameSync(`${file}.tmp`, file);
  }

  // Every request received so far: {method, target, headers, body}.
  requests() {
    const file = path.join(this.dir, 'requests.jsonl');
    if (!fs.existsSync(file)) {
      return [];
    }
    return fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter((line) => line !== '')
      .map((line) => JSON.parse(line));
  }

  async stop() {
    if (!this.child) {
      return;
    }
    this.child.stdin.end(); // it ends at the end of its input
    await stopChild(this.child, 2000);
  }
}

// Everything one test file needs, built by `start` and torn down by `stop`.
export class World {
  // `engineEnv`: the stand-in engine's knobs (FAKE_ENGINE_*), passed on through the console.
  constructor({ engineEnv = {} } = {}) {
    this.engineEnv = engineEnv;
    this.env = {};
    this.root = '';
    this.account = null;
    this.console = null;
    this.consoleOutput = '';
    this.port = 0;
    this.context = null;
    // Every /api/ request any page made: {method, path, contentType, body}.
    this.apiRequests = [];
  }

  get stateDir() {
    return path.join(this.root, 'state', 'corvane');
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  async start() {
    const binary = requiredFile('CORVANE_BINARY');
    const engine = requiredFile('CORVANE_FAKE_ENGINE');
    if (!fs.existsSync(CHROMIUM)) {
      throw new Error(`${CHROMIUM} is missing: run scripts/install-deps`);
    }

    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-browser-'));
    for (const dir of ['home', 'config', 'state', 'engine', 'browser-profile']) {
      fs.mkdirSync(path.join(this.root, dir));
    }
    const engineDir = path.join(this.root, 'engine');
    fs.copyFileSync(engine, path.join(engineDir, 'sing-box'));
    fs.chmodSync(path.join(engineDir, 'sing-box'), 0o755);
    fs.writeFileSync(path.join(engineDir, 'config.json'), JSON.stringify(ENGINE_TEMPLATE, null, 2));
    fs.writeFileSync(path.join(engineDir, 'geoip_cn.srs'), 'rule set stand-in\n');
    fs.writeFileSync(path.join(engineDir, 'geosite_cn.srs'), 'rule set stand-in\n');

    this.account = new FakeAccount(path.join(this.root, 'account'));
    await this.account.start();

    this.port = await freePort();
    // The environment of every corvane the tests run (the console, and `corvane run`).
    this.env = {
      PATH: process.env.PATH || '/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin',
      HOME: path.join(this.root, 'home'),
      XDG_CONFIG_HOME: path.join(this.root, 'config'),
      XDG_STATE_HOME: path.join(this.root, 'state'),
      CORVANE_API_BASE_URL: this.account.baseURL,
      CORVANE_SINGBOX_DIR: engineDir,
      ...this.engineEnv,
    };
    this.binary = binary;
    this.console = spawn(binary, ['web', '--listen', `127.0.0.1:${this.port}`], {
      env: this.env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.console.stdout.on('data', (chunk) => (this.consoleOutput += chunk));
    this.console.stderr.on('data', (chunk) => (this.consoleOutput += chunk));
    await this.waitForConsole();

    this.context = await chromium.launchPersistentContext(path.join(this.root, 'browser-profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 900 },
      locale: 'zh-CN',
    });
    this.context.on('request', (req) => {
      const url = new URL(req.url());
      if (url.pathname.startsWith('/api/')) {
        this.apiRequests.push({
          method: req.method(),
          path: url.pathname + url.search,
          contentType: req.headers()['content-type'],
          body: req.postData(),
        });
      }
    });
  }

  async waitForConsole() {
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (this.console.exitCode !== null || this.console.signalCode !== null) {
        throw new Error(`corvane web ended before serving:\n${this.consoleOutput}`);
      }
      try {
        await request(this.port, 'GET', '/api/status');
        return;
      } catch {
        await sleep(100);
      }
    }
    throw new Error(`corvane web did not answer on port ${this.port}:\n${this.consoleOutput}`);
  }

  // A fresh page with the console loaded and its start-up requests answered.
  async openConsole({ viewport } = {}) {
    const page = await this.context.newPage();
    if (viewport) {
      await page.setViewportSize(viewport);
    }
    const settled = Promise.all([
      page.waitForResponse((res) => res.url().includes('/api/logs')),
      page.waitForResponse((res) => res.url().includes('/api/nodes')),
    ]);
    await page.goto(this.url);
    await settled;
    return page;
  }

  // The engine PID recorded in the state directory, if any.
  recordedEnginePID() {
    try {
      const state = JSON.parse(fs.readFileSync(path.join(this.stateDir, 'vpn-state.json'), 'utf8'));
      return Number(state.pid) || 0;
    } catch {
      return 0;
    }
  }

  async stop() {
    if (this.context) {
      await this.context.close().catch(() => {});
    }
    // The engine belongs to the console: stop it the way a user would, then make sure by PID.
    if (this.console && this.console.exitCode === null) {
      await request(this.port, 'POST', '/api/stop', {}).catch(() => {});
    }
    const enginePID = this.recordedEnginePID();
    if (enginePID > 0 && isAlive(enginePID)) {
      process.kill(enginePID, 'SIGKILL');
    }
    await stopChild(this.console);
    if (this.account) {
      await this.account.stop();
    }
    if (this.root) {
      fs.rmSync(this.root, { recursive: true, force: true });
    }
  }
}

// Waits until the page's element `selector` holds exactly `expected` as text.
export async function waitForText(page, selector, expected, timeout = 20000) {
  try {
    await page.waitForFunction(
      ([sel, text]) => document.querySelector(sel)?.textContent === text,
      [selector, expected],
      { timeout },
    );
  } catch {
    const actual = await page.locator(selector).first().textContent().catch(() => '(missing)');
    throw new Error(`${selector}: expected ${JSON.stringify(expected)}, found ${JSON.stringify(actual)}`);
  }
}

// Waits until the toast shows `expected`.
export async function waitForToast(page, expected, timeout = 25000) {
  try {
    await page.waitForFunction(
      (text) => {
        const toast = document.getElementById('toast');
        return !toast.hidden && toast.textContent === text;
      },
      expected,
      { timeout },
    );
  } catch {
    const actual = await page.locator('#toast').textContent();
    const hidden = await page.locator('#toast').evaluate((el) => el.hidden);
    throw new Error(
      `toast: expected ${JSON.stringify(expected)}, found ${JSON.stringify(actual)}${hidden ? ' (hidden)' : ''}`,
    );
  }
}
