// Certificates for the test connector, made with openssl at run time: a CA
// and a server certificate with IP subjectAltNames, so that clients that pin
// the CA and reach the server by address verify it as they would in a
// practice. EC keys keep it fast.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// Makes a self-signed CA in `dir`: {dir, name, keyPath, certPath, pem}.
export function makeCa(dir, name = 'Velquaris Test Connector CA') {
  mkdirSync(dir, { recursive: true });
  const keyPath = join(dir, 'ca.key');
  const certPath = join(dir, 'ca.pem');
  openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', keyPath]);
  openssl(['req', '-x509', '-new', '-key', keyPath, '-sha256', '-days', '30', '-subj', `/CN=${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-out', certPath]);
  return { dir, name, keyPath, certPath, pem: readFileSync(certPath, 'utf8') };
}

// Issues a server certificate signed by `ca` for the given IP addresses
// (and DNS names): {keyPath, certPath, pem, keyPem}.
export function issueServerCert(ca, dir, { ips = ['127.0.0.1'], dns = ['localhost'], name = 'server' } = {}) {
  mkdirSync(dir, { recursive: true });
  const keyPath = join(dir, `${name}.key`);
  const csrPath = join(dir, `${name}.csr`);
  const certPath = join(dir, `${name}.pem`);
  const extPath = join(dir, `${name}.ext`);
  const san = [...ips.map((ip) => `IP:${ip}`), ...dns.map((d) => `DNS:${d}`)].join(',');
  writeFileSync(extPath, `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n`);
  openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', keyPath]);
  openssl(['req', '-new', '-key', keyPath, '-subj', `/CN=${ips[0] ?? dns[0]}`, '-out', csrPath]);
  openssl(['x509', '-req', '-in', csrPath, '-CA', ca.certPath, '-CAkey', ca.keyPath, '-CAcreateserial',
    '-days', '30', '-sha256', '-extfile', extPath, '-out', certPath]);
  return { keyPath, certPath, pem: readFileSync(certPath, 'utf8'), keyPem: readFileSync(keyPath, 'utf8') };
}

// A CA and one server certificate below `dir`.
export function makePki(dir, options = {}) {
  const ca = makeCa(join(dir, 'ca'), options.caName);
  const server = issueServerCert(ca, join(dir, 'server'), options);
  return { ca, server };
}
