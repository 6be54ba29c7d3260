// Prints, as one JSON array, what Node's URL parser makes of a fixed,
// deterministic set of absolute URLs: [input, href or null]. The native URL
// test parses the same inputs and must agree on every one.
const schemes = ['http://', 'https://', 'HTTP://', 'hTtPs://', 'http:', 'https:\\\\', 'http:///', 'ws://', 'wss://', 'ftp://'];
const userinfo = ['', 'u@', 'u:p@', ':@', 'u:@', ':p@', 'a@b@', '%40@', 'ü:ß@', 'u:p:q@', 'a b@'];
const hosts = [
  'example.com', 'EXAMPLE.com', 'ExAmPlE.CoM', 'ex%41mple.com', 'xn--bcher-kva.ch', 'XN--BCHER-KVA.ch', 'bücher.ch',
  'BÜCHER.ch', 'faß.de', 'straße.de', '127.0.0.1', '0x7f.1', '0177.0.0.1', '127.1', '1.2.3.4.5', '256.1.1.1',
  '1.2.3.256', '4294967295', '4294967296', '0x100000000', '0xffffffff', '0x', '1.2.3.', '1.2.3..', '[::1]', '[::]',
  '[1:2:3:4:5:6:7:8]', '[1::]', '[::ffff:1.2.3.4]', '[1:0:0:2:0:0:0:3]', '[0:0:1:0:0:1:0:0]', '[::1', '[:1]',
  '[1:2:3:4:5:6:7:8:9]', '[::1.2.3.4.5]', '[::01.2.3.4]', '[::1.2.3]', '[FFFF::ABCD]', '[1:2::3:4]', '[::1:2:3:4:5:6:7]',
  'a b', 'a%20b', 'a<b', 'a^b', 'a|b', 'a_b', 'a..b', 'a.', '.', '..', '', 'xn--', 'xn--a', 'a\u200db', '١.com',
  'ａｂｃ.com', 'a。b', '%zz', '%ff', '%c3%bc.de', '%C3%BC.de', 'localhost', 'LOCALHOST', '192.168.000.001', '0.0.0.0',
  '1.2.3.09', '1.2.3.0x', '09.1.1.1', 'a.1', '1.a', 'a.0x1', '☃.net', '-a.com', 'a-.com', 'ab--cd.com',
  'ex\u00adample.com', '⒈.com', 'a%2eb', 'a%00b', 'a%7fb', 'a*b', 'a!b', "a'b", 'a{b}', 'a~b', 'a$b', 'a&b', 'a+b',
  'a,b', 'a;b', 'a=b', 'x'.repeat(70) + '.com', 'a.b.c.d.e', '10.0.0.300', '0x0A.0.0.1', '012.1', '1e1.com', 'ñ',
  'xn--nxasmq6b.com', 'αβγ.com', 'ΑΒΓ.com', '日本.jp', 'a\u0301.com', '\u0301a.com', 'אב.com', 'a.אב', 'ß', 'ﬀ.com',
];
const ports = ['', ':', ':80', ':443', ':4004', ':0', ':65535', ':65536', ':00080', ':8a', ':-1', ':21', '::80'];
const paths = [
  '', '/', '/a/b', '/a/../b', '/./a', '/%2e/a', '/a/%2E%2e', '/ä', '/a b', '/a^b{}`|', '\\a\\b', '/a?b', '/a#b', '/?',
  '/#', '?x', '#y', "/a?q r'\"<>#f r`<>\"", '/a/..', '/a/.', '/..', '/a/.%2e/b', '/%', '/%zz', '/a;b=c', '/a@b:c',
  '/\u0000x', '/a\tb\nc', '?a#b#c', '#a?b', '/ü?ü#ü',
];
const fixed = [
  'http://example.com', '  http://example.com  ', '\thttp://ex\nample.com/', 'http://', 'http:///', 'https://@example.com',
  'http://u@', 'http://u@/x', 'http://:80', 'http://a:80:90', 'http://[::1]:4004', 'https://127.0.0.1:4004',
  'https://192.168.1.20:4004/', 'http://EXAMPLE.com:8080/Path?Q#F', 'http:example.com', 'http:\\\\example.com',
  'http://a/b\\c', 'http://a\\b', 'http://a?b', 'http://a#b', 'http://a:99999', 'http://a:0080', 'https://a:443',
  'mailto:a@b', 'file:///etc/passwd', 'foo://bar', '1http://a', 'http//a', '', ' ', 'h t t p://a',
];

let seed = 0x2545f491;
function rnd(n) {  // mulberry32
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return (((t ^ (t >>> 14)) >>> 0) % n);
}
const pick = (a) => a[rnd(a.length)];

const inputs = new Set(fixed);
for (const h of hosts) inputs.add('http://' + h + '/');
for (const h of hosts) inputs.add('https://' + h);
for (let i = 0; i < 1500; i++) inputs.add(pick(schemes) + pick(userinfo) + pick(hosts) + pick(ports) + pick(paths));

const out = [];
for (const input of inputs) {
  let href = null;
  try {
    const u = new URL(input);
    if (['http:', 'https:', 'ws:', 'wss:', 'ftp:'].includes(u.protocol)) href = u.href;
  } catch {}
  out.push([input, href]);
}
process.stdout.write(JSON.stringify(out));
