// Prints, as one JSON array, [input, verdict] for a fixed set of links built
// around the provider's two hosts (given as arguments, never written here):
// the checkout rule applied with Node's URL object. The native checkout test
// applies its own rule to the same inputs and must agree on every one.
//   verdict: "invalid" (not an absolute URL), "refused" or "allowed"
const [checkout, invoice] = process.argv.slice(2);
if (!checkout || !invoice) { console.error('usage: checkout_cases.mjs CHECKOUT_HOST INVOICE_HOST'); process.exit(2); }
const upper = checkout.toUpperCase();
const [first, ...rest] = checkout.split('.');
const inputs = [
  `https://${checkout}/c/pay/cs_test_a1#fid`, `https://${invoice}/i/acct_1/test_x?s=ap`, `https://${checkout}`,
  `https://${checkout}:443/c/pay`, `https://${checkout}:443`, `https://${upper}/c/pay`, `HTTPS://${checkout}/`,
  `https://${checkout}/a b`, `https://${checkout}/ä?ü#ö`, `https://${checkout}/%0a`, `https://${checkout}/?q=<x>`,
  `  https://${checkout}/  `, `https://${checkout}/#`, `https://${checkout}./c/pay`, `https://${checkout}../`,
  `https://pay.${checkout}/`, `https://${checkout}.evil.example/`, `https://evil.example/${checkout}`,
  `https://${checkout}:443@evil.example/`, `https://${checkout}@evil.example/`, `https://evil.example#@${checkout}`,
  `https://user@${checkout}/`, `https://:pw@${checkout}/`, `https://user:pw@${checkout}/`, `https://:@${checkout}/`,
  `https://@${checkout}/`, `https://${checkout}:8443/`, `https://${checkout}:80/`, `https://${checkout}:0443/`,
  `https://${checkout}:444/`, `https://${checkout}:/`, `https://${checkout}:99999/`, `http://${checkout}/`,
  `http://${checkout}:443/`, `wss://${checkout}/`, `ftp://${checkout}/`, `http:`, `https:`, `https://`, `https:///`,
  `https:${checkout}/c`, `https:/${checkout}/c`, `https:\\\\${checkout}\\c`, `https://${checkout}\\c\\pay`,
  `https://${checkout}/c\tpay`, `https://${checkout}/c\npay`, `https://${checkout}/c\rpay`, `\thttps://${checkout}/`,
  `https://${checkout}/\u007f`, `https://${checkout}/\u0085`, `https://${checkout}/\u009f`, `https://${checkout}/\u00a0`,
  `https://${checkout}/\u0000`, `javascript:alert(1)`, `JavaScript://${checkout}/%0aalert(1)`, `data:text/html,x`,
  `mailto:a@${checkout}`, `file:///etc/passwd`, `/c/pay/cs_test`, `//${checkout}/c/pay`, `${checkout}/c/pay`, ``, ` `,
  `https://127.0.0.1/`, `https://[::1]/`, `https://0x7f.1/`, `https://${first}%2e${rest.join('.')}/`,
  `https://${invoice}:443/x`, `https://${invoice}./x`, `https://${first}.${invoice}/`, `https://${checkout}%00/`,
];
const verdict = (text) => {
  let u;
  try { u = new URL(text); } catch { return 'invalid'; }
  const allowed = u.protocol === 'https:' && (u.hostname === checkout || u.hostname === invoice)
    && u.username === '' && u.password === '' && u.port === ''
    && !/[\u0000-\u001f\u007f-\u009f]/.test(text);
  return allowed ? 'allowed' : 'refused';
};
process.stdout.write(JSON.stringify(inputs.map((s) => [s, verdict(s)])));
