// icons.js in chromium: the load pass over the markup, heroicon, and the
// action-button builder with its errors and markings.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const page = (body, { earlier = false } = {}) => `<!doctype html><html lang="de"><head><meta charset="utf-8">
<title>Symbole</title><link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./typography.css"></head>
<body class="dashboard-mode">${body}
${earlier ? '<script src="./icons-earlier.js"></script>' : ''}<script src="./icons.js"></script></body></html>`;

const extra = {
  '/icons-probe.html': page(`<span id="a" data-icon="bell"></span><button id="b" type="button" data-icon="action:close">Schließen</button>
<span id="bad" data-icon="academic-cap"></span><span id="after" data-icon="plus"></span>`, { earlier: true }),
  '/icons-earlier.js': 'window.KELVOUI = { version: "älter", actions: "überschrieben" };',
  '/icons-clean.html': page('<p id="p" data-icon="action:save">Gespeichert</p>'),
};

const ICONS = [
  'squares-2x2', 'chat-bubble-left-right', 'document-text', 'calendar-days', 'clock', 'cog-6-tooth',
  'server-stack', 'paper-airplane', 'plus', 'arrow-left', 'chevron-down', 'shield-check', 'trash',
  'arrow-path', 'user-circle', 'code-bracket', 'pencil-square', 'x-mark', 'envelope', 'bell',
  'arrow-right-start-on-rectangle', 'credit-card',
];

// Runs fn(arg) in the page and reports a thrown error's message instead of
// failing; the expression goes through the driver, not through the page.
const attempt = (p, fn, arg) => p.evaluate(`(() => {
  try { return { value: (${fn})(${JSON.stringify(arg)}) }; } catch (error) { return { error: error.message }; }
})()`);

describe('icons.js', () => {
  let harness;
  let clean;
  before(async () => {
    harness = await startPageHarness({ server: { extra } });
    clean = (await harness.open('icons-clean.html')).page;
  });
  after(() => harness.close());

  test('the load pass decorates the markup and stops at an unknown name; the API stays usable', async () => {
    const { page: p, problems } = await harness.open('icons-probe.html');
    const seen = await p.evaluate(() => {
      const icon = (id) => {
        const first = document.getElementById(id).firstElementChild;
        return first && first.matches('span.icon[aria-hidden="true"]') && first.childNodes.length === 0
          ? first.style.getPropertyValue('--icon-url') : null;
      };
      return {
        a: icon('a'), b: icon('b'), bText: document.getElementById('b').textContent,
        bad: icon('bad'), after: icon('after'),
        api: typeof window.heroicon === 'function' && Object.isFrozen(window.KELVOUI),
        kept: window.KELVOUI.version, actions: typeof window.KELVOUI.actions,
        members: Object.keys(window.KELVOUI).sort(),
        // Text stays text; false and null skip the key or child.
        built: window.KELVOUI.element('p', { text: '<b>x</b>', hidden: true, title: false, class: 'c' }, [null, 'y']).outerHTML,
      };
    });
    assert.deepEqual(seen, {
      a: 'url("./icons/bell.svg")', b: 'url("./icons/x-mark.svg")', bText: 'Schließen',
      bad: null, after: null, api: true, kept: 'älter', actions: 'object',
      members: ['actionButton', 'actions', 'editText', 'element', 'fieldProblem', 'gatedInterval', 'markAction', 'patch', 'perFrame', 'serverCandidateRow', 'variants', 'version', 'whileShown'],
      built: '<p hidden="" class="c">&lt;b&gt;x&lt;/b&gt;y</p>',
    });
    assert.ok(problems.some((x) => x.includes('Unknown Heroicon')), problems.join('\n'));
  });

  test('heroicon: names, action names and refusals', async () => {
    const cases = [
      ['x-mark', { value: 'url("./icons/x-mark.svg")' }],
      ['action:close', { value: 'url("./icons/x-mark.svg")' }],
      ['action:help', { value: 'url("./icons/chat-bubble-left-right.svg")' }],
      ['action:details', { value: 'url("./icons/chevron-down.svg")' }],
      ['academic-cap', { error: 'Unknown Heroicon' }],
      ['', { error: 'Unknown Heroicon' }],
      ['X-MARK', { error: 'Unknown Heroicon' }],
      ['action:nope', { error: 'Unknown UI action' }],
      ['action:toString', { error: 'Unknown UI action' }],
      ['action:', { error: 'Unknown UI action' }],
    ];
    for (const [name, expected] of cases) {
      const got = await attempt(clean, (n) => window.heroicon(n).style.getPropertyValue('--icon-url'), name);
      assert.deepEqual(got, expected, name);
    }
    assert.equal(await clean.evaluate(() => window.heroicon('bell') !== window.heroicon('bell')), true);
    assert.deepEqual((await attempt(clean, () => window.heroicon(undefined))).error, 'Unknown Heroicon');
  });

  test('the two maps are frozen and complete', async () => {
    const maps = await clean.evaluate(() => ({
      actions: { ...window.KELVOUI.actions },
      variants: { ...window.KELVOUI.variants },
      frozen: Object.isFrozen(window.KELVOUI.actions) && Object.isFrozen(window.KELVOUI.variants),
    }));
    assert.equal(maps.frozen, true);
    assert.deepEqual(maps.variants, { primary: 'primary-button', secondary: 'ghost-button', text: 'text-button', danger: 'ghost-button' });
    assert.deepEqual(maps.actions, {
      save: 'shield-check', refresh: 'arrow-path', create: 'plus', edit: 'pencil-square', remove: 'trash',
      close: 'x-mark', sendSms: 'paper-airplane', sendEmail: 'envelope', message: 'chat-bubble-left-right',
      back: 'arrow-left', logout: 'arrow-right-start-on-rectangle', settings: 'cog-6-tooth',
      help: 'chat-bubble-left-right', details: 'chevron-down',
    });
  });

  test('actionButton builds marked buttons with the icon before the text', async () => {
    const describe = (b) => ({
      type: b.type, className: b.className, action: b.dataset.uiAction, variant: b.dataset.uiVariant,
      icon: b.firstElementChild?.style.getPropertyValue('--icon-url'), text: b.textContent,
      label: b.getAttribute('aria-label'), id: b.id, title: b.title, disabled: b.disabled, hidden: b.hidden,
    });
    const build = (args) => attempt(clean, `([a, o]) => (${describe})(window.KELVOUI.actionButton(a, o))`, args);

    assert.deepEqual((await build(['save', { label: 'Vorlagen speichern', variant: 'primary' }])).value, {
      type: 'button', className: 'primary-button save-button', action: 'save', variant: 'primary',
      icon: 'url("./icons/shield-check.svg")', text: 'Vorlagen speichern', label: null, id: '', title: '',
      disabled: false, hidden: false,
    });
    const iconOnly = (await build(['edit', { ariaLabel: 'Vorlage bearbeiten' }])).value;
    assert.deepEqual([iconOnly.text, iconOnly.label, iconOnly.className, iconOnly.variant],
      ['', 'Vorlage bearbeiten', 'ghost-button', 'secondary']);
    const danger = (await build(['remove', { label: 'Löschen', variant: 'danger', className: ' extra  ', type: 'submit',
      id: 'x', title: 'Entfernt die Vorlage', disabled: true, hidden: false }])).value;
    assert.deepEqual([danger.className, danger.variant, danger.type, danger.id, danger.title, danger.disabled, danger.hidden],
      ['ghost-button  extra  ', 'danger', 'submit', 'x', 'Entfernt die Vorlage', true, false]);

    for (const [args, message] of [
      [['edit', {}], 'UI action requires an accessible label'],
      [['edit', { label: '   ' }], 'UI action requires an accessible label'],
      [['edit'], 'UI action requires an accessible label'],
      [['publish', { label: 'x' }], 'Unknown UI action'],
      [['save', { label: 'x', variant: 'ghost' }], 'Unknown UI variant'],
      [['nope', { variant: 'ghost' }], 'Unknown UI action'],
    ]) {
      assert.equal((await build(args)).error, message, JSON.stringify(args));
    }
  });

  test('actionButton wires onClick and applies false for disabled and hidden', async () => {
    const result = await clean.evaluate(() => {
      let clicks = 0;
      const b = window.KELVOUI.actionButton('refresh', { label: 'Neu laden', onClick: () => { clicks++; }, disabled: false, hidden: false });
      document.body.append(b);
      b.click();
      return { clicks, disabled: b.disabled, hidden: b.hidden, hasHidden: b.hasAttribute('hidden') };
    });
    assert.deepEqual(result, { clicks: 1, disabled: false, hidden: false, hasHidden: false });
  });

  test('markAction marks without touching anything else', async () => {
    const marked = await clean.evaluate(() => {
      const b = document.createElement('button');
      b.className = 'reload';
      b.textContent = 'Neu';
      b.dataset.uiVariant = 'text';
      const same = window.KELVOUI.markAction(b, 'refresh') === b;
      const c = window.KELVOUI.markAction(document.createElement('button'), 'save', { variant: 'primary' });
      return { same, action: b.dataset.uiAction, variant: b.dataset.uiVariant, html: b.innerHTML, cls: b.className,
        c: [c.dataset.uiAction, c.dataset.uiVariant] };
    });
    assert.deepEqual(marked, { same: true, action: 'refresh', variant: 'text', html: 'Neu', cls: 'reload', c: ['save', 'primary'] });
    assert.equal((await attempt(clean, () => window.KELVOUI.markAction(document.createElement('b'), 'save', { variant: 'huge' }))).error, 'Unknown UI variant');
    assert.equal((await attempt(clean, () => window.KELVOUI.markAction(document.createElement('b'), 'x'))).error, 'Unknown UI action');
    assert.equal((await attempt(clean, () => window.KELVOUI.markAction(null, 'save'))).error, 'UI action needs an element');
  });

  test('element: text stays text, attributes and properties each by their rule, children filtered', async () => {
    const built = await clean.evaluate(() => {
      const { element: e } = window.KELVOUI;
      const html = (node) => node.outerHTML;
      let clicks = 0;
      const button = e('button', { type: 'button', disabled: false, onclick: () => { clicks += 1; } }, 'Los');
      button.click();
      const select = e('select', { value: 'b' }, e('option', { value: 'a', text: 'A' }), [e('option', { value: 'b', text: 'B' })]);
      const input = e('input', { value: 'x', checked: undefined, maxlength: 5, spellcheck: false, readOnly: true });
      const box = e('input', { type: 'checkbox', checked: true });
      return {
        markup: html(e('p', { text: '<img src=x onerror=alert(1)>' })),
        attributes: html(e('label', { for: 'f', role: 'note', 'aria-label': 'A', 'data-tone': 'ok', title: false, hidden: false })),
        htmlFor: html(e('label', { htmlFor: 'g' })),
        enabled: [button.disabled, button.hasAttribute('disabled'), clicks],
        disabled: html(e('button', { disabled: true })),
        select: select.value,
        input: [input.value, input.getAttribute('maxlength'), input.spellcheck, input.readOnly],
        box: box.checked,
        noValidate: [html(e('form', { novalidate: true })), e('form', { noValidate: true }).noValidate],
        cell: e('td', { colSpan: 2 }).colSpan,
        dataset: html(e('div', { dataset: { fooBar: '1', skip: null }, class: 'c' })),
        children: html(e('p', {}, null, false, '', undefined, 0, ['a', [e('b', { text: 'c' })]])),
        textThenChildren: html(e('p', { text: 'x' }, e('i'))),
      };
    });
    assert.deepEqual(built, {
      markup: '<p>&lt;img src=x onerror=alert(1)&gt;</p>',
      attributes: '<label for="f" role="note" aria-label="A" data-tone="ok"></label>',
      htmlFor: '<label for="g"></label>',
      enabled: [false, false, 1],
      disabled: '<button disabled=""></button>',
      select: 'b',
      input: ['x', '5', false, true],
      box: true,
      noValidate: ['<form novalidate=""></form>', true],
      cell: 2,
      dataset: '<div data-foo-bar="1" class="c"></div>',
      children: '<p>0a<b>c</b></p>',
      textThenChildren: '<p>x<i></i></p>',
    });
  });

  test('patch writes only what differs and removes a switched-off attribute', async () => {
    const seen = await clean.evaluate(async () => {
      const { element: e, patch } = window.KELVOUI;
      const node = e('button', { text: 'A', class: 'c', disabled: true, 'aria-busy': true, title: 'T' });
      document.body.append(node);
      const records = [];
      const observer = new MutationObserver((list) => records.push(...list));
      observer.observe(node, { attributes: true, childList: true, characterData: true, subtree: true });
      patch(node, { text: 'A', class: 'c', disabled: true, 'aria-busy': true, title: 'T' });
      await Promise.resolve();
      const quiet = records.length;
      patch(node, { text: 'B', disabled: false, 'aria-busy': false, title: false });
      await Promise.resolve();
      observer.disconnect();
      node.remove();
      return { quiet, html: node.outerHTML };
    });
    assert.deepEqual(seen, { quiet: 0, html: '<button class="c" title="T">B</button>' });
  });

  test('every one of the 22 icons draws, painted in the text colour', async () => {
    const drawn = await clean.evaluate(async (names) => {
      const out = {};
      for (const name of names) {
        const icon = window.heroicon(name);
        icon.style.color = 'rgb(1, 2, 3)';
        document.body.append(icon);
        const style = getComputedStyle(icon);
        const image = new Image(48, 48);
        image.src = `./icons/${name}.svg`;
        await image.decode();
        const canvas = Object.assign(document.createElement('canvas'), { width: 48, height: 48 });
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0, 48, 48);
        const alpha = context.getImageData(0, 0, 48, 48).data.filter((_, i) => i % 4 === 3 && _ > 0).length;
        out[name] = { ink: alpha > 30, size: [icon.offsetWidth, icon.offsetHeight],
          paint: style.backgroundColor, mask: style.maskImage.includes(`icons/${name}.svg`) };
      }
      return out;
    }, ICONS);
    for (const name of ICONS) {
      assert.deepEqual(drawn[name], { ink: true, size: [20, 20], paint: 'rgb(1, 2, 3)', mask: true }, name);
    }
  });
});

// perFrame: the work asked for by a burst of changes runs once before the
// next frame, sees the last change, and a flush runs it at once.
describe('KELVOUI.perFrame', () => {
  let harness;
  let p;
  before(async () => {
    harness = await startPageHarness({ server: { extra: { '/frame-probe.html': page('<p id="host">Inhalt</p>') } } });
    p = (await harness.open('frame-probe.html')).page;
  });
  after(() => harness.close());

  test('many schedules give one run before the next frame with the last value; flush runs at once and only once; cancel drops it', async () => {
    const seen = await p.evaluate(async () => {
      const frame = () => new Promise((r) => { requestAnimationFrame(r); });
      let value = 0;
      const runs = [];
      const work = window.KELVOUI.perFrame(() => runs.push(value));
      for (value = 1; value <= 5; value++) work.schedule();
      value = 5;
      const beforeFrame = runs.length;
      await frame();
      const afterFrame = [...runs];
      work.schedule();
      value = 6;
      work.flush();
      const flushed = [...runs];
      await frame();
      await new Promise((r) => { setTimeout(r, 150); });
      const afterFlush = [...runs];
      work.schedule();
      work.cancel();
      await frame();
      await new Promise((r) => { setTimeout(r, 150); });
      return { beforeFrame, afterFrame, flushed, afterFlush, afterCancel: [...runs] };
    });
    assert.deepEqual(seen, { beforeFrame: 0, afterFrame: [5], flushed: [5, 6], afterFlush: [5, 6], afterCancel: [5, 6] });
  });

  test('leading: a change after a quiet frame runs at once, the rest of its burst once a frame with the last value', async () => {
    const seen = await p.evaluate(async () => {
      const frame = () => new Promise((r) => { requestAnimationFrame(r); });
      let value = 0;
      const runs = [];
      const work = window.KELVOUI.perFrame(() => runs.push(value), { leading: true });
      value = 1;
      work.schedule();
      const first = [...runs];
      for (value = 2; value <= 5; value++) work.schedule();
      value = 5;
      const inBurst = [...runs];
      await frame();
      const afterFrame = [...runs];
      // The frame after that run sees no change: the next one runs at once.
      await frame();
      value = 6;
      work.schedule();
      const single = [...runs];
      value = 7;
      work.schedule();
      work.flush();
      const flushed = [...runs];
      value = 8;
      work.schedule();
      work.cancel();
      await frame();
      await frame();
      return { first, inBurst, afterFrame, single, flushed, afterCancel: [...runs] };
    });
    assert.deepEqual(seen, { first: [1], inBurst: [1], afterFrame: [1, 5], single: [1, 5, 6], flushed: [1, 5, 6, 7],
      afterCancel: [1, 5, 6, 7] });
  });

  test('a page that draws no frame still gets its run from the timer', async () => {
    const ran = await p.evaluate(async () => {
      const realFrame = window.requestAnimationFrame;
      window.requestAnimationFrame = () => 0;
      try {
        let runs = 0;
        window.KELVOUI.perFrame(() => { runs += 1; }).schedule();
        await new Promise((r) => { setTimeout(r, 300); });
        return runs;
      } finally {
        window.requestAnimationFrame = realFrame;
      }
    });
    assert.equal(ran, 1);
  });
});

// whileShown on a fake clock: a tick that watches a hidden part of the page
// must not run, and one that comes back into view runs at once.
describe('KELVOUI.whileShown', () => {
  let harness;
  let p;
  before(async () => {
    harness = await startPageHarness({ server: { extra: {
      '/shown-probe.html': page('<section id="view"><div id="tab"><p id="host">Inhalt</p></div></section><section id="other" hidden></section>'),
    } } });
    await harness.context.clock.install();
    p = (await harness.open('shown-probe.html')).page;
    // Paused, so only the test moves the time: a slow machine's own seconds
    // between two steps would otherwise add ticks of their own.
    await p.clock.pauseAt(await p.evaluate(() => Date.now()) + 1000);
    await p.evaluate(() => {
      window.ticks = 0;
      window.ticker = window.KELVOUI.whileShown(document.getElementById('host'), () => { window.ticks += 1; }, 250);
    });
  });
  after(() => harness.close());

  const ticksAfter = async (ms) => {
    const before = await p.evaluate(() => window.ticks);
    await p.clock.runFor(ms);
    return (await p.evaluate(() => window.ticks)) - before;
  };
  const change = (fn) => p.evaluate(fn).then(() => p.evaluate(() => new Promise((r) => queueMicrotask(r))));

  test('ticks while shown, rests while an ancestor is hidden or undisplayed, catches up on its way back', async () => {
    assert.equal(await p.evaluate(() => window.ticks), 1, 'runs once at once when it starts in view');
    assert.equal(await ticksAfter(1000), 4);
    for (const [hide, show] of [
      [() => { document.getElementById('view').hidden = true; }, () => { document.getElementById('view').hidden = false; }],
      [() => { document.getElementById('tab').style.display = 'none'; }, () => { document.getElementById('tab').style.display = ''; }],
      [() => { document.body.className = 'x'; document.getElementById('view').className = 'gone'; document.head.append(Object.assign(document.createElement('style'), { id: 'gone', textContent: '.gone { display: none }' })); },
        () => { document.getElementById('view').className = ''; }],
    ]) {
      await change(hide);
      assert.equal(await ticksAfter(2000), 0, String(hide));
      const before = await p.evaluate(() => window.ticks);
      await change(show);
      assert.equal(await p.evaluate(() => window.ticks), before + 1, `runs at once when shown again: ${show}`);
      assert.equal(await ticksAfter(500), 2);
    }
  });

  test('stop ends it for good', async () => {
    await p.evaluate(() => window.ticker.stop());
    assert.equal(await ticksAfter(2000), 0);
    await change(() => { document.getElementById('view').hidden = true; document.getElementById('view').hidden = false; });
    assert.equal(await ticksAfter(2000), 0);
  });
});
