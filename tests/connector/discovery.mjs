// Discovery responder of the test connector: answers kelvo-discovery-v2
// probes on UDP 4005 with the connector's CA, or with one of the broken
// replies that the client must drop. Usable as a module (the test connector
// loads it next to its HTTPS routes) and on its own:
//
//   node tests/connector/discovery.mjs --ca CA.pem [--host 0.0.0.0] [--port 4005]
//        [--variant normal] [--delay-ms 2500]
//
// Standalone it prints "discovery ready <port>" once listening, logs every
// probe as one JSON line on standard output, and reads commands from
// standard input: "variant <name>" switches the reply.
import dgram from 'node:dgram';
import { createHash, X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const DISCOVERY_PORT = 4005;
export const PROTOCOL = 'kelvo-discovery-v2';
export const MAX_DATAGRAM = 3072;

// Every reply the responder can give. Only "normal" (and "twice", which
// sends it two times) is a reply the client may accept.
export const VARIANTS = [
  'normal', 'twice', 'silent', 'late',
  'wrong-nonce', 'wrong-mode', 'wrong-kind', 'extra-key', 'missing-key', 'float-port', 'string-port',
  'other-port-number', 'foreign-server-id', 'upper-server-id', 'oversize', 'other-source-port', 'broken-json',
];

// First 32 hex digits of SHA-256 over the certificate's DER.
export function serverIdOf(caPem) {
  return createHash('sha256').update(new X509Certificate(caPem).raw).digest('hex').slice(0, 32);
}

function flipHex(hex) {
  return [...hex].map((c) => '0123456789abcdef'[('0123456789abcdef'.indexOf(c) + 1) % 16]).join('');
}

// The reply datagram for one probe, as bytes; null for "silent".
export function replyFor(probe, { caPem, serverId, variant }) {
  const fields = {
    protocol: PROTOCOL,
    kind: 'candidate',
    nonce: probe.nonce,
    mode: probe.mode,
    serverId,
    port: 4004,
    caPem,
  };
  switch (variant) {
    case 'silent': return null;
    case 'wrong-nonce': fields.nonce = flipHex(probe.nonce); break;
    case 'wrong-mode': fields.mode = probe.mode === 'production' ? 'sandbox' : 'production'; break;
    case 'wrong-kind': fields.kind = 'probe'; break;
    case 'extra-key': fields.name = 'Praxis Dr. Muster'; break;
    case 'missing-key': delete fields.mode; break;
    case 'string-port': fields.port = '4004'; break;
    case 'other-port-number': fields.port = 4005; break;
    case 'foreign-server-id': fields.serverId = flipHex(serverId); break;
    case 'upper-server-id': fields.serverId = serverId.toUpperCase(); break;
    default: break;
  }
  let text = JSON.stringify(fields);
  if (variant === 'float-port') text = text.replace('"port":4004', '"port":4004.0');
  if (variant === 'broken-json') text = text.slice(0, -1);
  // Valid JSON, only one byte longer than any reply the client accepts.
  if (variant === 'oversize') text = text.padEnd(MAX_DATAGRAM + 1, ' ');
  return Buffer.from(text, 'utf8');
}

function parseProbe(msg) {
  if (msg.length !== MAX_DATAGRAM) return null;
  try {
    const probe = JSON.parse(msg.toString('utf8'));
    if (probe.protocol !== PROTOCOL || probe.kind !== 'probe') return null;
    if (typeof probe.nonce !== 'string' || typeof probe.mode !== 'string') return null;
    return probe;
  } catch {
    return null;
  }
}

// Starts the responder. `variant` may be changed later through the returned
// handle, or is read from `getVariant` at every probe when that is given;
// `onProbe` sees every accepted probe and its sender.
export async function startDiscovery({
  caPem, host = '0.0.0.0', port = DISCOVERY_PORT, variant = 'normal', getVariant, delayMs = 2500, onProbe,
}) {
  const serverId = serverIdOf(caPem);
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  const handle = {
    get variant() { return getVariant?.() ?? this.fixed; },
    set variant(v) { this.fixed = v; },
    fixed: variant,
    probes: [],
    port: 0,
    async close() {
      await new Promise((resolve) => socket.close(resolve));
    },
  };
  socket.on('message', (msg, rinfo) => {
    const probe = parseProbe(msg);
    if (!probe) return;
    const current = handle.variant;
    const entry = { from: rinfo.address, port: rinfo.port, nonce: probe.nonce, mode: probe.mode, variant: current };
    handle.probes.push(entry);
    onProbe?.(entry);
    const reply = replyFor(probe, { caPem, serverId, variant: current });
    if (!reply) return;
    const send = () => {
      if (current === 'other-source-port') {
        const other = dgram.createSocket('udp4');
        other.send(reply, rinfo.port, rinfo.address, () => other.close());
      } else {
        socket.send(reply, rinfo.port, rinfo.address);
        if (current === 'twice') socket.send(reply, rinfo.port, rinfo.address);
      }
    };
    if (current === 'late') setTimeout(send, delayMs); else send();
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(port, host, () => {
      socket.off('error', reject);
      socket.setBroadcast(true);
      resolve();
    });
  });
  handle.port = socket.address().port;
  return handle;
}

function argValue(args, name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2);
  const caFile = argValue(args, '--ca');
  if (!caFile) {
    console.error('usage: discovery.mjs --ca CA.pem [--host H] [--port P] [--variant V] [--delay-ms N]');
    process.exit(2);
  }
  const variant = argValue(args, '--variant', 'normal');
  if (!VARIANTS.includes(variant)) {
    console.error(`unknown variant ${variant}`);
    process.exit(2);
  }
  const handle = await startDiscovery({
    caPem: readFileSync(caFile, 'utf8'),
    host: argValue(args, '--host', '0.0.0.0'),
    port: Number(argValue(args, '--port', String(DISCOVERY_PORT))),
    variant,
    delayMs: Number(argValue(args, '--delay-ms', '2500')),
    onProbe: (entry) => console.log(JSON.stringify({ probe: entry })),
  });
  console.log(`discovery ready ${handle.port}`);
  createInterface({ input: process.stdin }).on('line', (line) => {
    const [cmd, value] = line.trim().split(/\s+/);
    if (cmd === 'variant' && VARIANTS.includes(value)) {
      handle.variant = value;
      console.log(`variant ${value}`);
    }
  });
  const stop = () => handle.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
