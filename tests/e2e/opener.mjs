// A recording desktop opener for the checkout tests and bench: a folder with
// the recording xdg-open of tests/fixtures/opener (it writes each call's
// arguments and environment into `record` as <pid>.args / <pid>.env) and a
// folder holding only the WebKit driver, so a PATH of the two offers the
// recorder and the driver and nothing else.
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ROOT } from './webdriver.mjs';

// {base, opener, tools, record, env (PATH and the record folder), remove()}
export function recordingOpener(prefix) {
  const base = mkdtempSync(join(tmpdir(), prefix));
  const opener = join(base, 'opener');
  const tools = join(base, 'tools');
  const record = join(base, 'record');
  for (const d of [opener, tools, record]) mkdirSync(d);
  cpSync(join(ROOT, 'tests/fixtures/opener/xdg-open'), join(opener, 'xdg-open'));
  symlinkSync('/usr/bin/WebKitWebDriver', join(tools, 'WebKitWebDriver'));
  return {
    base, opener, tools, record,
    env: { PATH: `${opener}:${tools}`, KELVO_OPEN_RECORD: record },
    remove: () => rmSync(base, { recursive: true, force: true }),
  };
}
