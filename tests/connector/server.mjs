#!/usr/bin/env node
// Starts the test connector. Used by the tests of every tier and, with
// --dev, as the development connector of `make run`.
//
//   node tests/connector/server.mjs [--host 127.0.0.1] [--port 4004]
//        [--https] [--plain] [--dir DIR] [--tokens T1,T2] [--program-data DIR]
//        [--control-port N] [--dev] [--san-ips IP,IP] [--discovery VARIANT]
//
// --https makes a CA and a server certificate (IP SAN = host) below DIR;
// --plain accepts plain HTTP on the same port; --program-data writes the
// files a connector installation leaves on its machine (CA and service
// token) below DIR; --dev = --https --program-data with a fresh token.
// --san-ips adds addresses to the server certificate (a connector that
// moves); --discovery answers LAN discovery probes on UDP 4005 with the CA
// (the variant: discovery.mjs; POST /data {feature: "discovery", value:
// {variant}} switches it at run time).
// Prints one JSON line when ready: {ready, host, port, https, plain,
// control, caPath, token, programData, dir}. SIGTERM/SIGINT stop it.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { parseArgs } from 'node:util';
import { makePki } from './lib/certs.mjs';
import { TestConnector, startControl } from './lib/connector.mjs';
import { startDiscovery } from './discovery.mjs';

const { values: opt } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '4004' },
    https: { type: 'boolean', default: false },
    plain: { type: 'boolean', default: false },
    dir: { type: 'string' },
    tokens: { type: 'string', default: '' },
    'program-data': { type: 'string' },
    'control-port': { type: 'string', default: '0' },
    dev: { type: 'boolean', default: false },
    'san-ips': { type: 'string', default: '' },
    discovery: { type: 'string' },
  },
});

const dir = opt.dir ?? mkdtempSync(join(tmpdir(), 'kelvo-connector-'));
mkdirSync(dir, { recursive: true });
const tokens = opt.tokens.split(',').filter(Boolean);
const https = opt.https || opt.dev;
let programData = opt['program-data'];
if (opt.dev && !programData) programData = join(dir, 'ProgramData');
// The development connector keeps its token and certificates in its --dir,
// so a client paired with it stays paired across runs.
const tokenFile = join(dir, 'token');
if (programData && tokens.length === 0) {
  if (opt.dir && existsSync(tokenFile)) tokens.push(readFileSync(tokenFile, 'utf8').trim());
  else tokens.push(randomBytes(32).toString('hex'));
  if (opt.dir) writeFileSync(tokenFile, tokens[0], { mode: 0o600 });
}

let pki = null;
if (https) {
  const isIp = /^[0-9.]+$/.test(opt.host);
  const pkiDir = join(dir, 'pki');
  const saved = join(pkiDir, 'pki.json');
  const extra = opt['san-ips'].split(',').filter(Boolean);
  if (opt.dir && existsSync(saved)) {
    pki = JSON.parse(readFileSync(saved, 'utf8'));
  } else {
    pki = makePki(pkiDir, { ips: [...(isIp ? [opt.host] : []), ...extra], dns: isIp ? ['localhost'] : [opt.host] });
    if (opt.dir) writeFileSync(saved, JSON.stringify(pki), { mode: 0o600 });
  }
}

if (programData) {
  // What a connector installation leaves on its machine.
  if (pki) {
    const caDir = join(programData, 'KELVO', 'Server', 'recovery', 'status');
    mkdirSync(caDir, { recursive: true });
    writeFileSync(join(caDir, 'connector-ca.pem'), pki.ca.pem);
  }
  const cfgDir = join(programData, 'KELVO', 'Server', 'bootstrap');
  mkdirSync(cfgDir, { recursive: true });
  writeFileSync(join(cfgDir, 'service.json'), JSON.stringify({ KELVO_CONNECTOR_TOKEN: tokens[0] }, null, 2));
}

const connector = new TestConnector({
  host: opt.host, port: Number(opt.port), tokens,
  https: pki ? { key: pki.server.keyPem, cert: pki.server.pem } : null,
  plain: opt.plain || !pki,
});
if (opt.dev) connector.state.data.dev = true;
await connector.start();
const control = await startControl(connector, Number(opt['control-port']));
const discovery = opt.discovery && pki ? await startDiscovery({
  caPem: pki.ca.pem, variant: opt.discovery, getVariant: () => connector.state.data.discovery?.variant,
}) : null;

process.stdout.write(JSON.stringify({
  ready: true, host: opt.host, port: connector.port, https: Boolean(pki), plain: connector.plain,
  control: control.address().port, caPath: pki ? pki.ca.certPath : null, token: tokens[0] ?? null,
  programData: programData ?? null, dir, discovery: discovery?.port ?? null,
}) + '\n');

const stop = async () => {
  await connector.stop();
  control.close();
  await discovery?.close();
  if (!opt.dir) rmSync(dir, { recursive: true, force: true });
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
