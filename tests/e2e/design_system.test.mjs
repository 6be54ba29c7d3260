// The design system in our own engine: the automation build of the client
// under Xvfb, driven through WebKitWebDriver, with one session for every
// check. The fixture page (tests/ui/fixtures/design-fixture.html, test-only)
// reaches the client through the automation build's test-page folder; the
// shipped pages are loaded as they are.
//
// KELVO_SHOTS=<folder> also writes full-page screenshots of the fixture at
// 1200 and 360px wide into that folder, for looking at them by eye.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { decodePng, pixel } from './png.mjs';
import { ROOT, openClient } from './webdriver.mjs';

const FIXTURES = join(ROOT, 'tests/ui/fixtures');
const SHOTS = process.env.KELVO_SHOTS;
const TAB = '\uE004';

const BRAND = 'rgb(11, 45, 91)';
const BRAND_HOVER = 'rgb(18, 59, 114)';
const TEXT = 'rgb(23, 52, 82)';
const MUTED = 'rgb(82, 100, 119)';
const WHITE = 'rgb(255, 255, 255)';
const CANVAS = 'rgb(243, 247, 246)';
const FIELD = 'rgb(123, 143, 160)';
const BORDER = 'rgb(220, 228, 234)';
const SUCCESS = 'rgb(20, 122, 86)';
const SUCCESS_BG = 'rgb(230, 246, 238)';
const WARNING = 'rgb(128, 83, 21)';
const WARNING_BG = 'rgb(255, 244, 223)';
const DANGER = 'rgb(158, 48, 55)';
const DANGER_BG = 'rgb(255, 240, 241)';
const INFO_BG = 'rgb(237, 243, 250)';
const FOCUS_DARK = 'rgb(138, 245, 200)';
const CLEAR = 'rgba(0, 0, 0, 0)';

const ICONS = ['squares-2x2', 'chat-bubble-left-right', 'document-text', 'calendar-days', 'clock', 'cog-6-tooth',
  'server-stack', 'paper-airplane', 'plus', 'arrow-left', 'chevron-down', 'shield-check', 'trash', 'arrow-path',
  'user-circle', 'code-bracket', 'pencil-square', 'x-mark', 'envelope', 'bell', 'arrow-right-start-on-rectangle',
  'credit-card'];

// Page-side readers, run inside the page: `doc` is the document (of a frame
// when a frame selector is given), so the same probes serve both.
const READERS = `
  const frameSel = args[0];
  const doc = frameSel ? document.querySelector(frameSel).contentDocument : document;
  const win = doc.defaultView;
  const el = (s) => { const e = doc.querySelector(s); if (!e) throw new Error('no element ' + s); return e; };
  const css = (s, props, pseudo) => {
    const st = win.getComputedStyle(el(s), pseudo || null);
    return Object.fromEntries(props.map((p) => [p, st.getPropertyValue(p).trim()]));
  };
  const round = (v) => Math.round(v * 10) / 10;
  const box = (s) => { const r = el(s).getBoundingClientRect(); return { x: round(r.x), y: round(r.y), width: round(r.width), height: round(r.height) }; };
  const cols = (s) => win.getComputedStyle(el(s)).gridTemplateColumns.split(' ').length;
  const tokenPx = (name) => {
    const probe = doc.createElement('div');
    probe.style.cssText = 'position:absolute;visibility:hidden;height:var(' + name + ')';
    doc.body.append(probe);
    const px = probe.getBoundingClientRect().height;
    probe.remove();
    return round(px);
  };
`;

describe('design system in WebKitGTK', () => {
  let client;
  let s;

  // Runs `body` with the readers above; `frame` selects an iframe's document.
  const probe = (body, args = [], frame = null) => s.run(`${READERS}\n${body}`, [frame, ...args]);
  const computed = (selector, props, pseudo) => probe('return css(args[1], args[2], args[3]);', [selector, props, pseudo]);
  const box = (selector) => probe('return box(args[1]);', [selector]);

  async function looks(cases) {
    for (const [selector, expected] of cases) {
      assert.deepEqual(await computed(selector, Object.keys(expected)), expected, selector);
    }
  }

  async function openFixture(query = '') {
    await s.navigate(`kelvo://app/design-fixture.html${query}`);
    await s.waitFor('return document.documentElement.dataset.fixtureReady === "true"');
    await s.run('await document.fonts.ready; return true;');
  }

  async function screenshot() {
    return decodePng(await s.screenshot());
  }

  // The test-page folder: the fixture, and a file named like a shipped sheet,
  // which must not shadow it.
  const pagesDir = mkdtempSync(join(tmpdir(), 'kelvo-test-pages-'));
  for (const f of ['design-fixture.html', 'design-fixture.css', 'design-fixture.js']) copyFileSync(join(FIXTURES, f), join(pagesDir, f));
  writeFileSync(join(pagesDir, 'brand.css'), '/* not the shipped sheet */');

  before(async () => {
    client = await openClient({ env: { KELVO_TEST_PAGES: pagesDir } });
    s = client.session;
    // The dashboard window's size (the client opens as the 680px message window).
    await s.resize(1200, 820);
  });
  after(async () => {
    await client?.close();
    rmSync(pagesDir, { recursive: true, force: true });
  });

  test('Inter is loaded and root and body sizes hold on every shipped page', async () => {
    // The start page is the window's first page; the dashboard in its demo state.
    const direct = async () => s.run(`
      await document.fonts.ready;
      const st = (e) => getComputedStyle(e);
      return {
        check: document.fonts.check('14px Inter'),
        loaded: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded'),
        root: st(document.documentElement).fontSize, body: st(document.body).fontSize,
        family: st(document.body).fontFamily, color: st(document.body).color,
      };`);
    const expected = { check: true, loaded: true, root: '14px', body: '14px',
      family: 'Inter, "Segoe UI", system-ui, sans-serif', color: TEXT };
    assert.equal(await s.url(), 'kelvo://app/start.html');
    // The test-page folder serves plain file names only: a path that climbs
    // out of it gets the embedded front end's fallback page, and a shipped
    // name always gets the shipped file.
    const served = await s.run(`const climb = await fetch('./%2E%2E%2Fe2e%2Fwebdriver.mjs');
      const brand = await fetch('./brand.css');
      return [climb.status, climb.headers.get('content-type'), (await climb.text()).includes('WebKitWebDriver'),
        (await brand.text()).includes('@layer qz-legacy')];`);
    assert.deepEqual(served, [200, 'text/html', false, true]);
    assert.deepEqual(await direct(), expected, 'start.html');
    // The start header: the 32px mark, the product name and the tagline in
    // their header roles.
    const header = await s.run(`const st = (q) => getComputedStyle(document.querySelector(q));
      const mark = document.querySelector('#startup header img.mark').getBoundingClientRect();
      return { mark: [mark.width, mark.height], name: [st('#startup header > strong').fontSize, st('#startup header > strong').fontWeight],
        tagline: st('#startup header > span').fontSize };`);
    assert.deepEqual(header, { mark: [32, 32], name: ['18px', '700'], tagline: '12px' });
    await s.navigate('kelvo://app/index.html?demo=1');
    assert.deepEqual(await direct(), expected, 'index.html');

    // Every page of ui/, in a frame without scripts so that no page can
    // move on to the next (the login page goes to the start page when no
    // connection is stored): the sheets and the font are what is checked.
    const pages = readdirSync(join(ROOT, 'ui')).filter((f) => f.endsWith('.html'));
    assert.ok(pages.includes('login.html') && pages.length >= 3);
    for (const page of pages) {
      const got = await s.run(`
        const frame = document.createElement('iframe');
        frame.sandbox = 'allow-same-origin';
        frame.style.cssText = 'width:800px;height:600px';
        const loaded = new Promise((r) => { frame.onload = r; });
        frame.src = './' + args[0];
        document.body.append(frame);
        await loaded;
        const doc = frame.contentDocument;
        await doc.fonts.ready;
        const st = (e) => frame.contentWindow.getComputedStyle(e);
        // Cascade layers in the order the page first names them, imports included.
        const layers = [];
        const note = (name) => { if (name && !layers.includes(name)) layers.push(name); };
        const W = frame.contentWindow;  // the frame's rules are of its own realm
        const visit = (sheet) => {
          for (const rule of sheet.cssRules) {
            if (rule instanceof W.CSSImportRule) { note(rule.layerName); if (rule.styleSheet) visit(rule.styleSheet); }
            else if (rule instanceof W.CSSLayerStatementRule) rule.nameList.forEach(note);
            else if (rule instanceof W.CSSLayerBlockRule) { note(rule.name); visit(rule); }
            else if (rule.cssRules) visit(rule);
          }
        };
        [...doc.styleSheets].forEach(visit);
        const links = [...doc.querySelectorAll('link')].map((l) => {
          const href = l.getAttribute('href');
          return l.rel + ':' + (href.startsWith('./') ? href.slice(2) : href);
        });
        const out = {
          layers, sheets: links.filter((l) => l.startsWith('stylesheet:')).map((l) => l.slice(11)),
          preloadFirst: links.findIndex((l) => l.startsWith('preload:fonts/Inter-Variable.ttf')) < links.indexOf('stylesheet:typography.css'),
          check: doc.fonts.check('14px Inter'),
          loaded: [...doc.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded'),
          root: st(doc.documentElement).fontSize, body: st(doc.body).fontSize,
          family: st(doc.body).fontFamily, color: st(doc.body).color,
        };
        frame.remove();
        return out;`, [page]);
      const { layers, sheets, preloadFirst, ...rest } = got;
      assert.deepEqual(rest, expected, page);
      assert.ok(preloadFirst, `${page}: the font preload comes before typography.css`);
      // qz-legacy is named first, then qz-layout (when the page has it).
      assert.deepEqual(layers, layers.includes('qz-layout') ? ['qz-legacy', 'qz-layout'] : ['qz-legacy'], page);
      // typography.css comes after the framework and page sheets: on the
      // dashboard only the late feature sheets follow it; on the other pages
      // it is last, after the page's own sheet and desktop-ui.css.
      const after = sheets.slice(sheets.indexOf('typography.css') + 1);
      if (page === 'index.html') {
        assert.equal(sheets[0], 'styles.css');
        assert.equal(sheets[1], 'brand.css');
        assert.ok(after.every((f) => ['cockpit-ui.css', 'wallet-ui.css', 'tutorial-ui.css', 'taskbar-ui.css'].includes(f)), `${page}: ${after}`);
      } else {
        assert.deepEqual(sheets.slice(-2), ['desktop-ui.css', 'typography.css'], page);
      }
    }
  });

  test('type roles, weights, line heights and font stacks', async () => {
    await openFixture();
    const roles = [
      ['html', '14px', '400'], ['body', '14px', '400'], ['p', '14px', '400'],
      ['h1', '22px', '600'], ['#fields-title', '18px', '600'], ['.ui-panel-action-copy h3', '16px', '600'],
      ['#icons small', '13px', '400'], ['.eyebrow', '12px', '400'], ['.chart-role-chip', '11px', '500'],
      ['#b-primary', '14px', '600'], ['.ui-field', '14px', '500'], ['legend', '14px', '500'],
      ['#f-invalid', '14px', '400'], ['.ui-supporting', '13px', '400'], ['.ui-status', '13px', '600'],
      ['.ui-placeholder-chip', '12px', '600'], ['#s-action', '13px', '600'], ['.ui-choice-option', '14px', '600'],
      ['.ui-meta-grid dt', '13px', '400'], ['.ui-sms-meter-summary', '13px', '600'],
      ['.ui-sms-meter-warning', '12px', '600'], ['.brand-lockup strong', '18px', '700'],
      ['.dashboard-credit', '12px', '400'], ['th', '14px', '600'], ['.sidebar .nav-item', '13px', '600'],
      ['.ui-error-details', '13px', '400'], ['.ui-error-details > summary', '13px', '400'],
    ];
    for (const [selector, size, weight] of roles) {
      assert.deepEqual(await computed(selector, ['font-size', 'font-weight']),
        { 'font-size': size, 'font-weight': weight }, selector);
    }
    await looks([
      ['body', { 'line-height': '21px', color: TEXT }],
      ['html', { 'background-color': CANVAS, 'font-family': 'Inter, "Segoe UI", system-ui, sans-serif' }],
      ['.ui-field', { 'line-height': '19.6px' }],
      ['#fields-title', { 'line-height': '21.6px', 'letter-spacing': '-0.27px', 'text-wrap-style': 'balance' }],
      ['h1', { 'letter-spacing': '-0.33px', 'line-height': '26.4px', 'text-overflow': 'ellipsis' }],
      ['code', { 'font-family': 'Consolas, "Liberation Mono", monospace', 'font-variant-numeric': 'tabular-nums' }],
      ['#dashboard-version', { 'font-family': 'Consolas, "Liberation Mono", monospace' }],
      ['.ui-placeholder-chip', { 'font-family': 'Consolas, "Liberation Mono", monospace' }],
      ['input[type=date]', { 'font-variant-numeric': 'tabular-nums' }],
    ]);
    // A preview drawn in a frame keeps the fonts of its own document.
    const inFrame = await probe('return doc.querySelector("p").ownerDocument.defaultView.getComputedStyle(doc.querySelector("p")).fontFamily;',
      [], '.ui-preview-frame');
    assert.equal(inFrame, 'serif');
  });

  test('tokens resolve to the given pixel sizes, the header slots among them', async () => {
    await openFixture();
    const expected = {
      '--ds-button-height': 36, '--ds-field-height': 36, '--ds-check-height': 24, '--ds-button-row-height': 30,
      '--ds-selection-row-height': 32, '--ds-control-height': 40, '--ds-target-height': 44, '--ds-space-4': 16,
      '--ds-nav-icon-size': 19.6, '--ds-context-icon-size': 15.8, '--ds-choice-radio-size': 16,
      '--ds-page-control-height': 36, '--ds-page-header-height': 79.4, '--ds-page-header-stacked-height': 131.4,
      '--ds-page-header-small-height': 151, '--ds-page-tabs-height': 37, '--ds-page-actions-height': 36,
      '--ds-page-actions-wrap-height': 109, '--ds-page-actions-small-height': 211.8,
      // 30 % of an 820px-high window, inside its 168px to 294px bounds.
      '--ds-preview-frame-height': 246,
    };
    for (const [token, px] of Object.entries(expected)) {
      assert.equal(await probe('return tokenPx(args[1]);', [token]), px, token);
    }
    assert.equal((await box('.page-grid > .page-header')).height, 79.4);
    assert.equal((await box('.page-grid > .page-tabs')).height, 37);
    assert.equal((await box('.page-grid > .page-actions')).height, 36);
    assert.equal((await box('.ui-preview-frame')).height, 246);
  });

  test('button variants, tones and field states in their colours', async () => {
    const look = (color, background, border) => ({ color, 'background-color': background, 'border-top-color': border });
    const PRIMARY = look(WHITE, BRAND, BRAND);
    const SECONDARY = look(BRAND, WHITE, FIELD);
    const TEXT_LOOK = look(BRAND, CLEAR, CLEAR);
    const DANGER_LOOK = look(WHITE, DANGER, DANGER);
    await looks([
      ['#b-primary', PRIMARY], ['#b-secondary', SECONDARY], ['#b-text', TEXT_LOOK], ['#b-danger', DANGER_LOOK],
      ['#b-primary-class', PRIMARY], ['#b-ghost', SECONDARY], ['#b-text-class', TEXT_LOOK],
      ['#b-tool', look(BRAND, 'rgb(245, 246, 248)', CLEAR)],
      ['#b-dialog-primary', PRIMARY], ['#b-dialog-secondary', SECONDARY],
      ['#b-ghost-danger', DANGER_LOOK], ['#b-primary-secondary', SECONDARY],
      ['#b-primary-disabled', { ...PRIMARY, opacity: '0.65', cursor: 'not-allowed' }],
      ['#b-ghost-aria', { ...SECONDARY, opacity: '0.65', cursor: 'not-allowed' }],
      ['#b-primary', { 'min-height': '36px', 'padding-top': '6px', 'padding-left': '12px',
        'border-top-left-radius': '8px', 'align-items': 'center', gap: '8px' }],
    ]);
    const badge = (color, bg) => ({ color, 'background-color': bg });
    const INFO = { color: BRAND, 'background-color': INFO_BG, 'border-left-color': BRAND, 'border-left-width': '3px' };
    await looks([
      ['#s-none', badge(MUTED, CANVAS)], ['#s-neutral', badge(MUTED, CANVAS)], ['#s-info', badge(BRAND, CANVAS)],
      ['#s-ready', badge(SUCCESS, SUCCESS_BG)], ['#s-warning', badge(WARNING, WARNING_BG)],
      ['#s-error', badge(DANGER, DANGER_BG)], ['#s-success', badge(MUTED, CANVAS)],
      ['#n-none', INFO], ['#n-info', INFO], ['#n-ready', INFO],
      ['#n-success', { color: SUCCESS, 'background-color': SUCCESS_BG, 'border-left-color': SUCCESS }],
      ['#n-warning', { color: WARNING, 'background-color': WARNING_BG, 'border-left-color': WARNING }],
      ['#n-error', { color: DANGER, 'background-color': DANGER_BG, 'border-left-color': DANGER }],
      ['#n-empty', { display: 'none' }],
      ['#f-invalid', { 'border-top-width': '2px', 'border-top-color': DANGER, color: BRAND }],
      ['#f-readonly', { 'background-color': CANVAS }],
      // Single-choice drop-down lists: room for the arrow, the panel shadow;
      // disabled on the canvas at 65 %; a list box keeps the plain field look.
      ['#f-bare', { 'padding-left': '11px', 'padding-right': '34px', 'border-top-color': FIELD,
        'box-shadow': 'rgba(11, 45, 91, 0.04) 0px 4px 16px 0px', cursor: 'pointer' }],
      ['#f-select-disabled', { 'background-color': CANVAS, color: MUTED, opacity: '0.65', cursor: 'not-allowed' }],
      ['#f-select-multiple', { 'box-shadow': 'none' }],
      ['#meter-danger', { 'border-top-color': DANGER, color: DANGER, 'background-color': DANGER_BG }],
      ['.page-tab[aria-selected=true]', { 'background-color': SUCCESS_BG, color: BRAND, 'border-top-color': BORDER }],
      ['.select-list-item[aria-pressed=true]', { 'box-shadow': `${SUCCESS} 3px 0px 0px 0px inset` }],
      ['.sidebar', { 'background-color': BRAND }],
      ['.sidebar .nav-item.active', { 'background-color': BRAND_HOVER, color: WHITE }],
    ]);
    // On the start and login surface a button without a class is primary.
    await openFixture('?surface=auth');
    await looks([['#b-plain', PRIMARY], ['#b-ghost', SECONDARY], ['#b-secondary-class', SECONDARY], ['#b-danger', DANGER_LOOK]]);
  });

  test('the 22 icons draw and action buttons behave as built', async () => {
    await openFixture();
    // Every icon file is an SVG that the engine decodes and paints.
    const files = await s.run(`
      const out = {};
      for (const name of args[0]) {
        const res = await fetch('./icons/' + name + '.svg');
        const img = new Image();
        img.src = URL.createObjectURL(await res.blob());
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = 48; canvas.height = 48;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(img, 0, 0, 48, 48);
        const data = ctx.getImageData(0, 0, 48, 48).data;
        let inked = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 0) inked += 1;
        out[name] = { status: res.status, type: res.headers.get('content-type'), inked: inked > 20 };
      }
      return out;`, [ICONS]);
    for (const name of ICONS) assert.deepEqual(files[name], { status: 200, type: 'image/svg+xml', inked: true }, name);

    // In the page each icon is a 20px masked box painted in the text colour:
    // the screenshot shows ink inside every box of the gallery.
    await s.run('document.querySelector("#icon-gallery").scrollIntoView({ block: "center" }); return true;');
    const items = await s.run(`return [...document.querySelectorAll('#icon-gallery .icon')].map((icon) => {
      const r = icon.getBoundingClientRect();
      const st = getComputedStyle(icon);
      return { x: r.x, y: r.y, width: r.width, height: r.height, mask: st.webkitMaskImage || st.maskImage,
        hidden: icon.getAttribute('aria-hidden'), color: st.backgroundColor };
    });`);
    assert.equal(items.length, ICONS.length);
    items.forEach((item, i) => {
      assert.match(item.mask, new RegExp(`icons/${ICONS[i]}\\.svg`), ICONS[i]);
      assert.deepEqual([item.width, item.height, item.hidden], [20, 20, 'true'], ICONS[i]);
    });
    // Dark pixels per box. A mask image is decoded and painted after the
    // style names it, so the screen is read again until every box shows ink.
    const inkedOf = (shot) => items.map((item) => {
      let inked = 0;
      for (let y = Math.ceil(item.y); y < item.y + item.height; y += 1) {
        for (let x = Math.ceil(item.x); x < item.x + item.width; x += 1) {
          const [r, g, b] = pixel(shot, x, y);
          if (r < 160 && g < 160 && b < 200) inked += 1;
        }
      }
      return inked;
    });
    let inked = inkedOf(await screenshot());
    for (const end = Date.now() + 10000; inked.some((n) => n < 8) && Date.now() < end;) {
      await new Promise((r) => { setTimeout(r, 200); });
      inked = inkedOf(await screenshot());
    }
    inked.forEach((n, i) => assert.ok(n >= 8, `${ICONS[i]} paints ink (${n} dark pixels)`));

    // The load pass gave the markup's data-icon elements their icons.
    const nav = await s.run(`return [...document.querySelectorAll('.nav-item')].map((b) =>
      b.firstElementChild && b.firstElementChild.classList.contains('icon') ? getComputedStyle(b.firstElementChild).maskImage || getComputedStyle(b.firstElementChild).webkitMaskImage : null);`);
    assert.ok(nav.every((m) => /icons\/[a-z0-9-]+\.svg/.test(m)), JSON.stringify(nav));

    const errors = await s.run(`
      const attempt = (f) => { try { f(); return 'built'; } catch (e) { return e.message; } };
      return [
        attempt(() => heroicon('academic-cap')),
        attempt(() => heroicon('action:fly')),
        attempt(() => KELVOUI.actionButton('fly', { label: 'x' })),
        attempt(() => KELVOUI.actionButton('save', { label: 'x', variant: 'loud' })),
        attempt(() => KELVOUI.actionButton('edit', {})),
        attempt(() => KELVOUI.markAction(document.createElement('button'), 'fly')),
        attempt(() => KELVOUI.markAction(document.createElement('button'), 'save', { variant: 'loud' })),
        Object.isFrozen(KELVOUI) && Object.isFrozen(KELVOUI.actions) && Object.isFrozen(KELVOUI.variants),
      ];`);
    assert.deepEqual(errors, ['Unknown Heroicon', 'Unknown UI action', 'Unknown UI action', 'Unknown UI variant',
      'UI action requires an accessible label', 'Unknown UI action', 'Unknown UI variant', true]);

    const save = await s.run(`
      const b = KELVOUI.actionButton('save', { label: 'Vorlagen speichern', variant: 'primary' });
      b.id = 'probe-save';
      document.querySelector('#action-buttons').append(b);
      const st = getComputedStyle(b);
      return { type: b.type, cls: b.className, action: b.dataset.uiAction, variant: b.dataset.uiVariant,
        icon: getComputedStyle(b.firstChild).maskImage || getComputedStyle(b.firstChild).webkitMaskImage,
        text: b.textContent, bg: st.backgroundColor };`);
    assert.equal(save.type, 'button');
    assert.equal(save.cls, 'primary-button save-button');
    assert.deepEqual([save.action, save.variant, save.text, save.bg], ['save', 'primary', 'Vorlagen speichern', BRAND]);
    assert.match(save.icon, /icons\/shield-check\.svg/);
    // Accessible names as WebKit computes them: the label, or the ariaLabel
    // of an icon-only button; the hidden icon adds nothing.
    assert.equal(await s.computedLabel('#probe-save'), 'Vorlagen speichern');
    assert.equal(await s.computedLabel('#action-buttons .ui-icon-button'), 'Nur Symbol');
    assert.equal(await s.computedLabel('.sidebar-signout'), 'Abmelden');
  });

  test('window breakpoints: sidebar, work-area padding, card bodies, icon-only navigation, low compose window', async () => {
    await openFixture();
    // Elements of the reminder and send views, whose padding and height
    // follow the window's width and height.
    await s.run(`document.querySelector('.page-content').insertAdjacentHTML('beforeend',
      '<div class="reminder-cards"><div class="reminder-card-body" id="probe-card">Karte</div></div>' +
      '<div class="ad-composer"><textarea id="probe-message" aria-label="Nachricht"></textarea></div>');
      return true;`);
    const card = (top, side, bottom) => ({ 'padding-top': top, 'padding-right': side, 'padding-bottom': bottom });
    const WIDE_CARD = card('16px', '20px', '20px');
    const NARROW_CARD = card('12px', '12px', '16px');
    // The width rules see the page, which is the window less its scrollbar.
    const bar = await s.run('return innerWidth - document.documentElement.clientWidth;');
    try {
      for (const [width, sidebar, padding, inset, brand, navSize, cardPadding] of [
        [1200, 208, '20px', '16px', 'flex', '13px', WIDE_CARD], [861, 208, '20px', '16px', 'flex', '13px', WIDE_CARD],
        [860, 208, '16px', '16px', 'flex', '13px', WIDE_CARD], [641, 208, '16px', '16px', 'flex', '13px', WIDE_CARD],
        [640, 208, '16px', '16px', 'flex', '13px', NARROW_CARD], [581, 208, '16px', '16px', 'flex', '13px', NARROW_CARD],
        [580, 64, '12px', '12px', 'none', '0px', NARROW_CARD],
      ]) {
        await s.resize(width + bar, 820);
        await s.waitFor('return document.documentElement.clientWidth === args[0]', [width]);
        assert.equal((await box('.sidebar')).width, sidebar, `${width}`);
        await looks([
          ['.main-content', { 'padding-left': padding, 'padding-right': padding }],
          ['body', { '--workspace-inset': inset }],
          ['.brand-lockup', { display: brand }],
          ['.sidebar .nav-item', { 'font-size': navSize }],
          ['#probe-card', cardPadding],
        ]);
      }
      // At 580px the sidebar holds icons only.
      assert.ok((await box('.sidebar .nav-item')).width >= 44);
      assert.equal((await box('.sidebar-signout')).width, 44);
      await looks([
        ['.ui-context-copy', { display: 'none' }], ['.connector-state', { display: 'none' }],
        ['.practice-context-display', { display: 'none' }], ['.sidebar', { 'padding-top': '12px' }],
      ]);
      // The same holds in compose mode; the frame there has no sidebar, and
      // the page no scrollbar, so the window is as wide as the page was.
      await s.run('document.body.className = "compose-mode"; return true;');
      await s.resize(580, 820);
      await looks([['.sidebar .nav-item', { 'font-size': '0px' }], ['.sidebar', { display: 'none' }], ['.topbar', { display: 'flex' }]]);
      // The message window: from 680px high down, the top bar shrinks to the
      // control height; the message field stays 88px high at every height.
      // (WebKitGTK 2.50 re-reads height media queries only when the width
      // changes too, so each step also moves the width by one pixel; no
      // width rule lies between 680 and 682px.)
      for (const [width, height, topbar] of [[681, 900, '48px'], [680, 681, '48px'], [681, 680, '40px']]) {
        await s.resize(width, height);
        await looks([['.topbar', { 'min-height': topbar }]]);
        assert.equal((await box('#probe-message')).height, 88, `${height}`);
        const page = await s.run('return [document.scrollingElement.scrollHeight, innerHeight];');
        assert.equal(page[0], page[1], `${height}: the page itself never scrolls`);
      }
    } finally {
      await s.resize(1200, 820);
    }
  });

  test('container breakpoints: page grid, compact-table cards, filter bar, short form, settings tabs', async () => {
    await openFixture();
    const setWidth = (selector, width) => probe('el(args[1]).style.width = args[2]; return true;', [selector, width]);
    const cols = (selector) => probe('return cols(args[1]);', [selector]);

    // A wide page grid (1200px window: 952px) gives 44px compact data rows and
    // the shared four-column disclosure grid.
    assert.equal((await box('.ui-data-table-compact .ui-data-row td')).height, 44);
    await looks([['.ui-data-table-compact .ui-data-row .ui-status', { 'white-space': 'nowrap' }]]);
    assert.equal(await cols('.ui-disclosure-heading'), 4);

    // The page grid's own width decides the header slots.
    for (const [width, header, actionsMin, actionCols] of [
      ['36rem', 79.4, 36, 2], ['35rem', 131.4, 109, 1], ['17rem', 151, 211.8, 1],
    ]) {
      await setWidth('#fixture-view', width);
      assert.equal((await box('.page-grid > .page-header')).height, header, width);
      assert.ok((await box('.page-grid > .page-actions')).height >= actionsMin, width);
      assert.equal(await cols('.page-grid > .page-actions'), actionCols, width);
    }
    await setWidth('#fixture-view', '35rem');
    const shortcut = await box('.page-header-shortcut');
    assert.ok(shortcut.y < (await box('.page-heading-copy h1')).y, 'the shortcut stands above the title');
    assert.ok(shortcut.width <= 154, 'at most 11rem');
    await setWidth('#fixture-view', '');

    // The compact table turns into cards by its own region's width.
    for (const [width, display, columns, firstRows, head] of [
      ['53rem', 'table-row', 0, 'auto', 'table-header-group'],
      ['51rem', 'grid', 3, '1 / 4', 'block'],
      ['22rem', 'grid', 2, '1 / 6', 'block'],
    ]) {
      await setWidth('.ui-compact-region', width);
      const row = '.ui-compact-table tbody tr';
      assert.equal((await computed(row, ['display'])).display, display, width);
      if (columns) assert.equal(await cols(row), columns, width);
      assert.equal((await computed(`${row} > td:first-child`, ['grid-row']))['grid-row'], firstRows, width);
      assert.equal((await computed('.ui-compact-table thead', ['display'])).display, head, width);
      if (columns) {
        assert.equal((await computed(`${row} > td:last-child`, ['grid-column']))['grid-column'], '2 / -1', width);
        assert.ok((await box('.ui-compact-table thead')).height <= 1, `${width}: the head is visually hidden`);
        assert.equal((await computed('.ui-compact-cell-label', ['display'])).display, 'inline', width);
      } else {
        assert.equal((await computed('.ui-compact-cell-label', ['display'])).display, 'none', width);
      }
    }
    await setWidth('.ui-compact-region', '');

    // Filter bar: five columns from 42rem, half-width items from 32rem, then full width.
    await setWidth('#fixture-view', '45rem');
    await looks([['.ui-filterbar-single-row', { display: 'grid' }]]);
    assert.equal(await cols('.ui-filterbar-single-row'), 5);
    assert.equal((await box('.ui-filterbar-single-row input[type=search]')).height, 36);
    await setWidth('#fixture-view', '40rem');
    await looks([['.ui-filterbar-single-row', { display: 'flex' }]]);
    const bar = await probe(`const b = el('.ui-filterbar-single-row'); const st = win.getComputedStyle(b);
      return b.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);`);
    const half = (await box('.ui-filterbar-single-row .ui-field:nth-child(2)')).width;
    assert.ok(Math.abs(half - (bar - 16) / 2) < 1, `half width: ${half} of ${bar}`);
    await setWidth('#fixture-view', '31rem');
    assert.ok(Math.abs((await box('.ui-filterbar-single-row .ui-field:nth-child(2)')).width - bar) > 1);
    const full = await probe(`const b = el('.ui-filterbar-single-row'); const st = win.getComputedStyle(b);
      return [b.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight), box('.ui-filterbar-single-row .ui-field:nth-child(2)').width];`);
    assert.ok(Math.abs(full[0] - full[1]) < 1, `full width: ${full}`);
    await setWidth('#fixture-view', '24rem');
    assert.equal(await cols('.ui-meta-grid'), 1);
    await setWidth('#fixture-view', '');
    assert.equal(await cols('.ui-meta-grid'), 2);

    // Short forms by their own container.
    for (const [width, columns] of [['23rem', 1], ['24rem', 2], ['39rem', 3], ['64rem', 5]]) {
      await setWidth('.ui-form-density', width);
      assert.equal(await cols('.ui-short-form'), columns, width);
    }
    await setWidth('.ui-form-density', '');

    // Settings tabs by the width of the settings view.
    await probe('el("#fixture-view").id = "settings-view"; return true;');
    for (const [width, orientation, display] of [
      ['60rem', 'vertical', 'grid'], ['52rem', 'vertical', 'grid'], ['44rem', 'vertical', 'grid'],
      ['43rem', 'horizontal', 'flex'], ['30rem', 'horizontal', 'flex'], ['24rem', 'vertical', 'flex'],
    ]) {
      await setWidth('#settings-view', width);
      assert.deepEqual(await computed('.category-nav', ['--settings-tab-orientation', 'display']),
        { '--settings-tab-orientation': orientation, display }, width);
    }
  });

  test('layer order and [hidden]: legacy < layout < unlayered, and hidden wins over every display rule', async () => {
    await openFixture();
    await s.run(`
      const layered = document.createElement('style');
      layered.textContent = '@layer qz-layout { .sidebar .nav-item.active { color: rgb(1, 2, 3); } ' +
        '#fixture-view #fields-title { font-size: 40px; } #hidden-notice, #s-none { display: block; } }';
      document.querySelector('link[href="./workspace.css"]').before(layered);
      const unlayered = document.createElement('style');
      unlayered.textContent = '#hidden-notice { display: grid; } #fixture-view .probe-hidden { display: flex; }';
      document.head.append(unlayered);
      const extra = document.createElement('div');
      extra.className = 'ui-panel-action probe-hidden';
      extra.hidden = true;
      extra.textContent = 'x';
      document.querySelector('.page-content').append(extra);
      return true;`);
    await looks([
      // The layout layer beats the legacy one, whatever the specificity...
      ['.sidebar .nav-item.active', { color: 'rgb(1, 2, 3)' }],
      // ...and loses to the unlayered typography sheet.
      ['#fields-title', { 'font-size': '18px' }],
      // (inline-flex, blockified inside its flex row)
      ['#s-none', { display: 'flex' }],
      // The legacy important [hidden] rule outranks layered and unlayered display rules.
      ['#hidden-notice', { display: 'none' }],
      ['.probe-hidden', { display: 'none' }],
    ]);
  });

  test('keyboard focus rings: content, sidebar and the inset message field', async () => {
    await openFixture();
    const focusNext = async (before) => {
      await probe('el(args[1]).focus(); return true;', [before]);
      await s.press(TAB);
      return s.run(`const a = document.activeElement; const st = getComputedStyle(a);
        return { visible: a.matches(':focus-visible'), style: st.outlineStyle, width: st.outlineWidth,
          color: st.outlineColor, offset: st.outlineOffset, border: st.borderTopColor };`);
    };
    const ring = (color, offset) => ({ visible: true, style: 'solid', width: '3px', color, offset });
    const { border: _b1, ...button } = await focusNext('#b-primary');
    assert.deepEqual(button, ring(SUCCESS, '3px'));
    const { border: _b2, ...nav } = await focusNext('.sidebar .nav-item.active');
    assert.deepEqual(nav, ring(FOCUS_DARK, '3px'));
    const inset = await focusNext('#f-bare');
    assert.deepEqual(inset, { ...ring(SUCCESS, '-3px'), border: SUCCESS });
  });

  test('a 360px-wide window: the dashboard frame in its narrowest form', async () => {
    await openFixture();
    // The window cannot be made narrower than 560px: the fixture runs in a
    // frame of 360px, whose own viewport the media queries read.
    await s.run(`
      const frame = document.createElement('iframe');
      frame.id = 'narrow';
      frame.style.cssText = 'position:fixed;inset:0 auto auto 0;width:360px;height:820px;border:0;z-index:1000;background:#fff';
      const loaded = new Promise((r) => { frame.onload = r; });
      frame.src = './design-fixture.html';
      document.body.append(frame);
      await loaded;
      await frame.contentDocument.fonts.ready;
      return true;`);
    const frame = '#narrow';
    const inFrame = (body, args = []) => probe(body, args, frame);
    assert.equal(await inFrame('return win.innerWidth;'), 360);
    assert.equal(await inFrame('return box(".sidebar").width;'), 64);
    assert.equal(await inFrame('return box(".page-grid > .page-header").height;'), 131.4);
    const strip = await inFrame(`const t = el('.page-tabs');
      return { scrolls: t.scrollWidth > t.clientWidth, lines: new Set([...t.children].map((c) => c.getBoundingClientRect().top)).size };`);
    assert.deepEqual(strip, { scrolls: true, lines: 1 });
    assert.equal(await inFrame('return cols(".ui-compact-table tbody tr");'), 2);
    assert.equal(await inFrame('return win.getComputedStyle(el(".sidebar .nav-item")).fontSize;'), '0px');

    if (SHOTS) {
      mkdirSync(SHOTS, { recursive: true });
      const height = await inFrame('return doc.documentElement.scrollHeight;');
      await s.run('document.querySelector("#narrow").style.height = args[0] + "px"; return true;', [height]);
      await s.resize(1200, Math.min(height, 8000));
      writeFileSync(join(SHOTS, 'design-fixture-360.png'), await s.screenshot());
      await s.run('document.querySelector("#narrow").remove(); return true;');
      await s.resize(1200, 820);
      const wide = await s.run('return document.documentElement.scrollHeight;');
      await s.resize(1200, Math.min(wide, 8000));
      writeFileSync(join(SHOTS, 'design-fixture-1200.png'), await s.screenshot());
      await s.resize(1200, 820);
    }
  });
});
