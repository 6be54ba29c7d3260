// What the practice end-to-end tests share: the stored connection in the
// session's keyring, a home with a Zanto installation, and the login.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { CLIENT_BIN, ROOT, withClient } from './webdriver.mjs';

// Starts the test connector (tests/connector/server.mjs) with the given
// arguments, inside the network namespace `netns` when one is named, and
// waits for its ready line: {proc, ready, stop}.
export async function startTestConnector(args, { netns } = {}) {
  const command = [process.execPath, join(ROOT, 'tests/connector/server.mjs'), ...args];
  const proc = netns ? spawn('ip', ['netns', 'exec', netns, ...command], { stdio: ['ignore', 'pipe', 'inherit'] })
    : spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  const ready = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once('line', (line) => resolve(JSON.parse(line)));
    proc.once('exit', (code) => reject(new Error(`test connector ended with ${code}`)));
  });
  const stop = () => new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.once('exit', resolve);
    proc.kill('SIGTERM');
  });
  return { proc, ready, stop };
}

const SECRET = ['service', 'de.kelvo.client', 'account', 'connector-v1'];

// The stored connection as secret-tool shows it, or null.
export function storedConnection() {
  const r = spawnSync('secret-tool', ['lookup', ...SECRET], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout : null;
}
export const forgetConnection = () => spawnSync('secret-tool', ['clear', ...SECRET]);

// Stores a connection in the session's keyring as the start page would have:
// the connector at `endpoint` with its token and CA. Throws when it fails.
export function seedConnection({ token, caPem, endpoint = 'https://127.0.0.1:4004' }) {
  const stored = JSON.stringify({ endpoint, token, ca_pem: caPem, enrolled_device: false });
  const saved = spawnSync('secret-tool', ['store', '--label=Velquaris', ...SECRET], { input: stored, timeout: 10000 });
  if (saved.status !== 0) throw new Error(`secret-tool store failed: ${saved.stderr}`);
}

// The test connector over HTTPS on 127.0.0.1:4004 (this run's network
// namespace) with its certificates in `dir`, stored in the session's keyring
// as the client's connection: {ready, control(method, path, body), stop}.
export async function startSeededConnector(dir, token) {
  const { ready, stop } = await startTestConnector(['--https', '--tokens', token, '--dir', dir]);
  seedConnection({ token, caPem: readFileSync(ready.caPath, 'utf8') });
  return { ready, control: controlOf(ready), stop };
}

// The test connector's control port as one call: JSON in, JSON out.
function controlOf(ready) {
  return async (method, path, body) => {
    const r = await fetch(`http://127.0.0.1:${ready.control}${path}`, {
      method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    return r.json();
  };
}

// The development connector of `make run`, found by the start page as it
// would be on a practice PC: nothing stored in the keyring, the connector's
// ProgramData and a home with a Zanto installation in this process's
// environment (the client inherits it) for the time of `use({ready, control})`;
// everything is put back afterwards.
export async function withDevConnector(use) {
  forgetConnection();
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-e2e-dev-'));
  const { ready, stop } = await startTestConnector(['--dev', '--dir', dir]);
  const home = zantoHome();
  const saved = { ProgramData: process.env.ProgramData, HOME: process.env.HOME };
  process.env.ProgramData = ready.programData;
  process.env.HOME = home;
  try {
    return await use({ ready, control: controlOf(ready) });
  } finally {
    for (const [k, v] of Object.entries(saved)) { if (v === undefined) delete process.env[k]; else process.env[k] = v; }
    rmSync(home, { recursive: true, force: true });
    await stop();
    forgetConnection();
    rmSync(dir, { recursive: true, force: true });
  }
}

// One line of a GDT record: length, field, content, CRLF.
export function gdtLine(field, content) {
  return `${String(content.length + 9).padStart(3, '0')}${field}${content}\r\n`;
}

// The hand-off record Zanto writes for a patient number.
export function handoffRecord(patient) {
  return [['8000', '6302'], ['9218', '02.10'], ['8315', 'KELVO'], ['8316', 'ZANTO'], ['3000', patient]]
    .map(([f, c]) => gdtLine(f, c)).join('');
}

// Where the trigger file of a home lies on its Wine drive (the folder is made).
export function gdtTrigger(home) {
  mkdirSync(join(home, '.wine', 'drive_c', 'GDT'), { recursive: true });
  return join(home, '.wine', 'drive_c', 'GDT', 'kelvo.gdt');
}

// A start the way Zanto makes it: the running client takes it over and this
// process ends at once, silently. (Its own start alone may take many seconds
// on a loaded machine.)
export function secondStart(env) {
  const r = spawnSync(CLIENT_BIN, ['--gdt-import', 'C:/GDT/kelvo.gdt'], { env, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '');
}

// A home whose Zanto installation names one station for its active server.
export function zantoHome() {
  const home = mkdtempSync(join(tmpdir(), 'kelvo-home-'));
  mkdirSync(join(home, '.zanto/app'), { recursive: true });
  writeFileSync(join(home, '.zanto/appconfig.json'), JSON.stringify({ serverUrl: 'https://Zanto.Praxis.local:8443/api' }));
  writeFileSync(join(home, '.zanto/app/stationen.xml'),
    '<?xml version="1.0"?>\n<stationen><station objectId="st_empfang" name="Empfang" server="zanto.praxis.local"/></stationen>');
  return home;
}

// From the login page to the dashboard; answers what the dashboard shows.
// Each step may take tens of seconds on a loaded 2-core machine.
const LOGIN_MS = 60000;
export async function loginAndReachDashboard(s, username, password) {
  await s.waitFor('return location.pathname === "/login.html"', [], LOGIN_MS);
  await s.waitFor(`return [...document.querySelectorAll('#username option')]
    .some((o) => o.value === args[0]) && !document.getElementById('password').disabled`, [username], LOGIN_MS);
  await s.run(`
    const user = document.getElementById('username');
    user.value = args[0];
    user.dispatchEvent(new Event('change', { bubbles: true }));
    const password = document.getElementById('password');
    password.value = args[1];
    password.dispatchEvent(new Event('input', { bubbles: true }));
    document.getElementById('login').requestSubmit();`, [username, password]);
  await s.waitFor('return location.pathname === "/index.html"', [], LOGIN_MS);
  return s.waitFor(`
    const block = document.querySelector('.user-session');
    if (!block || block.hidden) return false;
    const nav = [...document.querySelectorAll('.nav-stack button[data-view]')];
    if (nav.some((b) => !b.hasAttribute('aria-disabled'))) return false;
    return { user: block.querySelector('.user-name').textContent,
      nav: nav.map((b) => [b.dataset.view, b.getAttribute('aria-disabled')]) };`, [], LOGIN_MS);
}

// The signed-in dashboard against a fresh HTTPS test connector: a stored
// connection to it, a home with a Zanto installation, and the login of
// `user`. `use(session, control)` runs with `control(method, path, body)` on
// the connector's control API; everything is taken down afterwards.
export async function withSignedInDashboard(token, use, { user = ['Dr. Anna Weber', 'weber'], prepare } = {}) {
  const base = mkdtempSync(join(tmpdir(), 'kelvo-practice-'));
  const home = zantoHome();
  const { control, stop } = await startSeededConnector(join(base, 'connector'), token);
  const savedHome = process.env.HOME;
  try {
    if (prepare) await prepare(control);
    process.env.HOME = home;
    return await withClient(async (s) => {
      await loginAndReachDashboard(s, ...user);
      return use(s, control);
    });
  } finally {
    forgetConnection();
    process.env.HOME = savedHome;
    await stop();
    rmSync(base, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
}

// The development connector of `make run` (sample practice "Praxis Sonnenhof",
// patient 4711 open in Zanto) already paired: its connection stored in the
// session's keyring, a home with a Zanto installation, and `user` signed in.
// `prepare(control)` may set the connector's data before the client starts;
// `use(session, control)` runs on the dashboard; everything is taken down
// afterwards.
export async function withDevDashboard(use, { user = ['Dr. Anna Weber', 'weber'], prepare } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-e2e-dev-'));
  const home = zantoHome();
  const { ready, stop } = await startTestConnector(['--dev', '--dir', dir]);
  const savedHome = process.env.HOME;
  try {
    if (prepare) await prepare(controlOf(ready));
    seedConnection({ token: ready.token, caPem: readFileSync(ready.caPath, 'utf8') });
    process.env.HOME = home;
    return await withClient(async (s) => {
      await loginAndReachDashboard(s, ...user);
      return use(s, controlOf(ready));
    });
  } finally {
    forgetConnection();
    process.env.HOME = savedHome;
    await stop();
    rmSync(dir, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
}

// The Recalls view listing every recall of all periods, as a user asks for
// it: the view shown, "alle" chosen and the list drawn with its checkboxes.
export async function showAllRecalls(s, timeout) {
  await s.run('window.showView("recalls")');
  await s.waitFor(`return / Treffer · Stand /.test(document.querySelector('.recall-status')?.textContent ?? '')`, [], timeout);
  await s.run(`const period = document.querySelector('.recall-fields select');
    period.value = 'all';
    period.dispatchEvent(new Event('change', { bubbles: true }));
    document.querySelector('.recall-filters').requestSubmit();`);
  await s.waitFor(`return document.querySelectorAll('#recalls-view tbody input[type=checkbox]:not(:disabled)').length >= 3`, [], timeout);
}
