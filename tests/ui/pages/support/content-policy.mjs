// The content-security policy exactly as the native shell sends it with an
// HTML page: the configured policy from config/app.json, with 'self' and one
// hash source per embedded script file added to script-src. Page tests run
// under this policy so that a page which would break in the shell (an inline
// handler, a script from elsewhere, eval) breaks here too.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const repoRoot = fileURLToPath(new URL('../../../../', import.meta.url));

/** The policy string configured for the application window. */
export function configuredPolicy() {
  const app = JSON.parse(readFileSync(new URL('config/app.json', `file://${repoRoot}`), 'utf8'));
  return app.app.security.csp;
}

/** "'sha256-" + standard base64 of the digest + "'" (53 characters). */
export function hashSource(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

export function isScriptKey(key) {
  return key.endsWith('.js') || key.endsWith('.mjs');
}

/**
 * Adds 'self' (when missing) and the given hash sources to script-src;
 * every other directive stays as configured.
 */
export function extendScriptSrc(policy, hashes) {
  const directives = policy.split(';').map((d) => d.trim()).filter(Boolean);
  let found = false;
  const out = directives.map((directive) => {
    const [name, ...sources] = directive.split(/\s+/);
    if (name.toLowerCase() !== 'script-src') return directive;
    found = true;
    if (!sources.includes("'self'")) sources.push("'self'");
    return [name, ...sources, ...hashes].join(' ');
  });
  if (!found) out.push(['script-src', "'self'", ...hashes].join(' '));
  return out.join('; ');
}
