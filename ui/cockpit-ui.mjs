// The overview cockpit (#practice-cockpit in the overview view): credit,
// messages of the last 30 days, delivery rate, the 7-day trend, active
// reminder rules with the readiness of automatic dispatch, the SMS delivery
// breakdown and the outlook of automatic reminders with their expected cost.
// A practice without any message yet sees its first steps instead.
//
// It only reads. It polls every 5 s while the overview is shown and the user
// is signed in, and writes the DOM only where a text or attribute actually
// changes, so unchanged replies leave the page untouched (focus, open
// disclosures and screen-reader position survive polling).
import { createOverviewReader, overviewReadKeys, readOverviewData } from './cockpit-data.mjs';
import {
  OUTLOOK_DEFAULT_PART_MICRO_EURO, isIsoTime, outlookProjection, overviewFirstSteps, overviewPracticeStatus, overviewPresentation,
} from './cockpit-state.mjs';
import { dispatchExpiryDelay, dispatchReadiness, renderDispatchReadiness } from './dispatch-readiness.mjs';
import { formatWalletBalance } from './wallet-money.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { practiceContextFor } from './practice-context.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

const SNAPSHOT_MAX_AGE = 60000;
const STALE = ' · Veraltet';
const ZONE = 'Europe/Berlin';

const DEFAULTS = Object.freeze({
  bridge: null,
  clock: null,
  channelStatus: () => window.KELVOChannelStatus,
  showView: (name) => window.showView?.(name),
  pageHeader: () => window.KELVOPageHeader,
});

const numberFormat = new Intl.NumberFormat('de-DE');
const percentFormat = new Intl.NumberFormat('de-DE', { style: 'percent', maximumFractionDigits: 1 });
const partPriceFormat = new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR', minimumFractionDigits: 2, maximumFractionDigits: 3 });
const timeFormat = new Intl.DateTimeFormat('de-DE', { timeZone: ZONE, dateStyle: 'short', timeStyle: 'short' });
const stampFormat = new Intl.DateTimeFormat('de-DE', { timeZone: ZONE, dateStyle: 'short', timeStyle: 'medium' });
const periodFormat = new Intl.DateTimeFormat('de-DE', { timeZone: ZONE, dateStyle: 'short' });
const weekdayBerlin = new Intl.DateTimeFormat('de-DE', { timeZone: ZONE, weekday: 'short' });
const weekdayUtc = new Intl.DateTimeFormat('de-DE', { timeZone: 'UTC', weekday: 'short' });
const longDayUtc = new Intl.DateTimeFormat('de-DE', { timeZone: 'UTC', weekday: 'long', day: 'numeric', month: 'long' });

const count = (n) => numberFormat.format(n);
const label = (n, one, many) => quantityLabel(n, one, many, count);
const timeText = (iso) => (isIsoTime(iso) ? timeFormat.format(new Date(iso)) : 'Nicht verfügbar');
const noon = (date) => new Date(`${date}T12:00:00Z`);
const dayMonth = (date) => `${date.slice(8, 10)}.${date.slice(5, 7)}.`;

// ------------------------------------------------------------ DOM writers
// Each writes only when the value differs: polling an unchanged reply must
// cause no mutation at all.

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}
function setAttr(node, name, value) {
  if (value === null || value === undefined) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== String(value)) node.setAttribute(name, String(value));
}
function setClass(node, name, on) {
  if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
}
function setStyle(node, name, value) {
  if (node.style.getPropertyValue(name) !== value) node.style.setProperty(name, value);
}
/** Keeps one child per key, in order, made once by `make` and reused. */
function keyedChildren(parent, keys, make) {
  const existing = new Map([...parent.children].map((child) => [child.dataset.key, child]));
  const wanted = keys.map((key) => {
    let child = existing.get(key);
    if (!child) {
      child = make(key);
      child.dataset.key = key;
    }
    existing.delete(key);
    return child;
  });
  for (const stale of existing.values()) stale.remove();
  wanted.forEach((child, i) => {
    if (parent.children[i] !== child) parent.insertBefore(child, parent.children[i] ?? null);
  });
  return wanted;
}

// ------------------------------------------------------------ structure

function viewLink(text, view, showView, tab = null) {
  return el('button', {
    type: 'button', className: 'text-button cockpit-link', text,
    onclick: () => {
      showView(view);
      if (tab) document.querySelector(`[data-settings-tab="${tab}"]`)?.click();
    },
  });
}

function card(kind, title, showView, linkText, linkView) {
  const value = el('strong', { className: 'cockpit-card-value', text: '—' });
  const hint = el('p', { className: 'cockpit-card-hint' });
  const extra = el('p', { className: 'cockpit-card-extra', hidden: true });
  const root = el('article', { className: `cockpit-card ${kind}` }, el('h2', { text: title }), value, hint, extra);
  if (linkText) root.append(viewLink(linkText, linkView, showView));
  return { root, value, hint, extra };
}

function panel(kind, title) {
  const sub = el('p', { className: 'cockpit-panel-sub' });
  const root = el('section', { className: `cockpit-panel ${kind}`, 'aria-label': title }, el('h2', { text: title }), sub);
  return { root, sub };
}

function legend(...entries) {
  return el('ul', { className: 'cockpit-legend', 'aria-label': 'Versandkanäle' },
    ...entries.map(([kind, text]) => el('li', { 'data-series': kind }, el('span', { className: 'cockpit-swatch', 'aria-hidden': 'true' }), text)));
}

function dayTable(caption, columns) {
  const body = el('tbody');
  const details = el('details', { className: 'cockpit-table ui-details' },
    el('summary', { text: 'Tageswerte als Tabelle' }),
    el('table', { className: 'ui-data-table' }, el('caption', { text: caption }),
      el('thead', {}, el('tr', {}, ...columns.map((c) => el('th', { scope: 'col', text: c })))), body));
  return { details, body };
}

function fillRows(body, rows) {
  keyedChildren(body, rows.map((r) => r.key), () => el('tr', {}, el('th', { scope: 'row' }), ...rows[0].cells.slice(1).map(() => el('td'))))
    .forEach((tr, i) => rows[i].cells.forEach((text, c) => setText(tr.children[c], text)));
}

function fillBars(chart, days, series, labelOf) {
  const max = Math.max(1, ...days.flatMap((d) => series.map((s) => d[s])));
  keyedChildren(chart, days.map((d) => d.date), () => el('li', { className: 'cockpit-bar-day' },
    el('span', { className: 'cockpit-bars', 'aria-hidden': 'true' }, ...series.map((s) => el('span', { className: 'cockpit-bar', 'data-series': s }))),
    el('span', { className: 'cockpit-bar-label' })))
    .forEach((li, i) => {
      const day = days[i];
      series.forEach((s, k) => setStyle(li.firstChild.children[k], '--bar', `${Math.max(1, Math.round((day[s] / max) * 100))}%`));
      setText(li.lastChild, labelOf(day));
      setAttr(li, 'title', series.map((s) => `${s === 'email' ? 'E-Mail' : s === 'smsParts' ? 'SMS-Teile' : 'SMS'} ${count(day[s])}`).join(' · '));
    });
}

function buildDom(root, showView) {
  const reload = window.KELVOUI?.actionButton
    ? window.KELVOUI.actionButton('refresh', { label: 'Neu laden', ariaLabel: 'Übersicht neu laden' })
    : el('button', { type: 'button', className: 'ghost-button', 'aria-label': 'Übersicht neu laden', text: 'Neu laden' });
  const toolbar = el('div', { className: 'cockpit-toolbar' }, reload);
  const support = el('p', { className: 'cockpit-support' });
  const announcement = el('p', { className: 'cockpit-announcement', role: 'status', 'aria-live': 'polite' });
  const noticeText = el('span');
  const notices = el('p', { className: 'cockpit-notices ui-notice', 'data-tone': 'warning', hidden: true }, noticeText,
    viewLink('Im Versandverlauf prüfen', 'history', showView));

  const stepsList = el('ol', { className: 'cockpit-checklist' });
  const firstSteps = el('section', { className: 'cockpit-first-steps panel', 'aria-label': 'Erste Schritte', hidden: true },
    el('h2', { text: 'Erste Schritte' }),
    el('p', { text: 'Richten Sie die Versandwege ein. Die Kennzahlen darunter füllen sich mit den ersten Nachrichten.' }), stepsList);

  const wallet = card('cockpit-wallet', 'SMS-Guthaben', showView, 'SMS-Guthaben öffnen', 'billing');
  const sms = card('cockpit-sms', 'SMS versendet', showView);
  const email = card('cockpit-email', 'E-Mails versendet', showView);
  const rate = card('cockpit-rate', 'SMS-Zustellquote', showView, 'Berichte im Versandverlauf prüfen', 'history');
  const cards = el('div', { className: 'cockpit-cards' }, wallet.root, sms.root, email.root, rate.root);

  const trend = panel('cockpit-trend', 'Versand im Verlauf');
  const trendChart = el('ol', { className: 'cockpit-chart', 'aria-hidden': 'true' });
  const trendTable = dayTable('Angenommene Nachrichten je Kalendertag', ['Datum', 'SMS', 'E-Mail']);
  trend.root.append(legend(['sms', 'SMS'], ['email', 'E-Mail']), trendChart, trendTable.details);

  const automation = panel('cockpit-automation', 'Erinnerungen & Automatik');
  const ruleSplit = el('p', { className: 'cockpit-rule-split' });
  const chips = el('div', { className: 'cockpit-chips', role: 'group', 'aria-label': 'Automatischer Versand' });
  const blockedText = el('span');
  const blocked = el('p', { className: 'cockpit-blocked ui-notice', 'data-tone': 'warning', hidden: true },
    el('strong', { text: 'Blockiert' }), ' ', blockedText, ' ', viewLink('Automatik prüfen', 'rules', showView));
  const checked = el('p', { className: 'cockpit-checked' });
  const planned = el('p', { className: 'cockpit-planned', hidden: true });
  automation.root.append(ruleSplit, el('p', { className: 'cockpit-muted', text: 'Aktive Regeln und Versandfreigabe werden getrennt geprüft.' }),
    chips, blocked, checked, planned, viewLink('Erinnerungen & Automatik ansehen', 'rules', showView));

  const delivery = panel('cockpit-delivery', 'SMS-Zustellung');
  const breakdown = el('dl', { className: 'cockpit-breakdown' });
  const deliveryRows = {};
  for (const [key, text] of [['delivered', 'Zugestellt'], ['failed', 'Nicht zugestellt'], ['pending', 'Offen'], ['unknown', 'Unklar'], ['notSent', 'Nicht gesendet']]) {
    deliveryRows[key] = el('dd', { text: '—' });
    breakdown.append(el('div', {}, el('dt', { text }), deliveryRows[key]));
  }
  const segments = el('p', { className: 'cockpit-muted', hidden: true });
  delivery.root.append(breakdown, el('p', { className: 'cockpit-muted', text: 'Berichte im Versandverlauf aktualisieren. Offene und unklare Ergebnisse zählen nicht zur Quote.' }),
    segments, viewLink('Versandverlauf öffnen', 'history', showView));

  const outlook = panel('cockpit-outlook', 'Versandvorschau');
  const outlookBody = el('div', { className: 'cockpit-outlook-body' });
  const inactive = el('p', { className: 'cockpit-muted', hidden: true, text: 'Der automatische Versand ist gerade nicht aktiv. Die Vorschau zeigt, was bei aktivem Versand hinausginge.' });
  const outlookChart = el('ol', { className: 'cockpit-chart', 'aria-hidden': 'true' });
  const totals = el('p', { className: 'cockpit-totals' });
  const cost = el('p', { className: 'cockpit-cost', hidden: true });
  const runOut = el('p', { className: 'cockpit-runout', hidden: true });
  const undeliverable = el('p', { className: 'cockpit-undeliverable ui-notice', 'data-tone': 'warning', hidden: true });
  const outlookTable = dayTable('Voraussichtliche Erinnerungen je Kalendertag', ['Datum', 'SMS', 'SMS-Teile', 'E-Mail']);
  outlookBody.append(inactive, legend(['sms', 'SMS'], ['smsParts', 'SMS-Teile'], ['email', 'E-Mail']), outlookChart, totals, cost, runOut,
    undeliverable, outlookTable.details);
  outlook.root.append(outlookBody);

  const panels = el('div', { className: 'cockpit-panels' }, trend.root, automation.root, delivery.root, outlook.root);
  const footer = el('p', { className: 'cockpit-footer' });
  root.replaceChildren(firstSteps, cards, panels, footer);
  return {
    reload, toolbar, support, announcement, notices, noticeText, firstSteps, stepsList, wallet, sms, email, rate,
    trend, trendChart, trendTable, automation, ruleSplit, chips, blocked, blockedText, checked, planned,
    delivery, deliveryRows, segments, outlook, outlookBody, inactive, outlookChart, totals, cost, runOut, undeliverable, outlookTable, footer,
  };
}

// ------------------------------------------------------------ drawing
// Each part draws from its arguments only: the entries the reader holds and
// the few facts of the mount it needs.


function drawAnnouncement(dom, entries, { signedIn, foreground }) {
  let text = 'Kennzahlen noch nicht geladen.';
  if (!signedIn) text = 'Zuerst anmelden und mit der Praxis verbinden.';
  else if (foreground) text = 'Kennzahlen werden geladen. Vorherige Werte sind veraltet.';
  else if (entries.statistics?.old) text = 'Kennzahlen sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.';
  else if (Object.values(entries).some((e) => e.error)) text = 'Nicht alle Daten konnten geladen werden. Veraltete Werte sind gekennzeichnet; bitte neu laden.';
  else if (entries.statistics?.value) text = 'Kennzahlen geladen.';
  setText(dom.announcement, text);
  setClass(dom.announcement, 'cockpit-sr-only', text === 'Kennzahlen geladen.');
}

function drawSupport(dom, stats) {
  const v = stats?.value;
  setText(dom.support, v ? `Letzte 30 Tage · ${periodFormat.format(new Date(v.period.from))} – ${periodFormat.format(new Date(v.period.to))} · Europe/Berlin`
    : 'Letzte 30 Tage · aktuelle Praxis');
}

function drawFooter(dom, stats) {
  const v = stats?.value;
  setText(dom.footer, v ? `${v.mode === 'sandbox' ? 'Testdaten · ' : ''}Stand ${stampFormat.format(new Date(v.generatedAt))}${stats.stale ? STALE : ''} · Aktualisierung alle 5 Sekunden`
    : 'Versand der letzten 30 Tage · Guthaben aktuell');
}

function writeCard(c, value, hint, stale) {
  setText(c.value, value);
  setText(c.hint, hint + (stale ? STALE : ''));
}

// The wallet card: credit, its mode and the lock of a missing login.
function drawWalletCard(dom, w) {
  const wv = w?.value;
  setAttr(dom.wallet.root, 'data-mode', wv?.loginRequired ? 'locked' : wv?.mode ?? 'unknown');
  if (wv?.loginRequired) writeCard(dom.wallet, 'Freigabe nötig', 'Guthaben aktuell', false);
  else if (wv) {
    const hint = wv.balance === null ? 'Guthaben im Bereich SMS-Guthaben prüfen' : wv.mode === 'sandbox' ? 'Sandbox · Testguthaben' : 'Aktuell · netto';
    writeCard(dom.wallet, wv.balance === null ? '—' : formatWalletBalance(wv.balance), hint, w.stale);
  } else writeCard(dom.wallet, '—', w?.error ? 'Guthaben nicht geladen' : 'Guthaben aktuell · noch nicht geladen', false);
  const extra = wv && !wv.loginRequired ? (wv.paymentBlocked ? 'Zahlungssperre' : wv.autoReload ? 'Automatisch nachladen aktiv' : '') : '';
  setText(dom.wallet.extra, extra);
  setHidden(dom.wallet.extra, extra === '');
}

// The message and delivery-rate cards.
function drawFigureCards(dom, s) {
  const v = s?.value;
  writeCard(dom.sms, v ? count(v.sms.accepted) : '—', 'Vom Anbieter angenommen · Nachrichten, keine SMS-Teile', !!s?.stale);
  writeCard(dom.email, v ? count(v.email.accepted) : '—', 'Vom Mailserver angenommen · keine Zustellbestätigung', !!s?.stale);
  const final = v ? v.sms.final : 0;
  writeCard(dom.rate, v && final > 0 ? percentFormat.format(v.sms.rate) : '—',
    v && final > 0 ? `${count(final)} finale Berichte` : 'Ohne finale Berichte keine Quote', !!s?.stale);
  setText(dom.rate.extra, `Gespeicherter Stand: ${v && v.sms.reportCheckedAt ? timeText(v.sms.reportCheckedAt) : 'kein Bericht'}`);
  setHidden(dom.rate.extra, false);
}

function drawNotices(dom, stats) {
  const v = stats?.value;
  const parts = [];
  if (v && v.sms.failed > 0) parts.push(`${count(v.sms.failed)} SMS nicht zugestellt`);
  if (v && v.email.rejected > 0) parts.push(`${label(v.email.rejected, 'E-Mail', 'E-Mails')} abgelehnt`);
  if (v && (v.sms.unknown > 0 || v.email.unknown > 0)) parts.push('Versandergebnisse unklar');
  setText(dom.noticeText, parts.length ? `${parts.join(' · ')}${stats.stale ? ' · Veraltet. ' : '. '}` : '');
  setHidden(dom.notices, parts.length === 0);
}

function drawTrend(dom, stats) {
  const v = stats?.value;
  setText(dom.trend.sub, v ? `Letzte 7 Tage · vom Anbieter angenommen${stats.stale ? STALE : ''}` : 'Trend noch nicht verfügbar.');
  const days = v ? v.daily : [];
  fillBars(dom.trendChart, days, ['sms', 'email'], (d) => weekdayBerlin.format(noon(d.date)));
  setHidden(dom.trendTable.details, days.length === 0);
  if (days.length) fillRows(dom.trendTable.body, days.map((d) => ({ key: d.date, cells: [dayMonth(d.date), count(d.sms), count(d.email)] })));
}

// Chips: active rules, the readiness of automatic dispatch, and the delay
// after which a confirmation shown as current goes stale. `drawn` is the key
// of the chips on screen; answers {records, drawn, delay}.
function drawAutomation(dom, entries, { now, foreground, drawn }) {
  const rules = entries.rules;
  const rv = rules?.value;
  let sub = rules?.error ? 'Regeln nicht geladen.' : 'Regeln noch nicht geladen.';
  let split = '';
  if (rv) {
    sub = rv.total === 0 ? 'Keine aktive Erinnerungsregel.' : `${label(rv.total, 'aktive Regel', 'aktive Regeln')}${rules.stale ? STALE : ''}`;
    split = rv.total === 0 ? '' : `${count(rv.sms)} SMS · ${count(rv.email)} E-Mail`;
  }
  setText(dom.automation.sub, sub);
  setText(dom.ruleSplit, split);
  setHidden(dom.ruleSplit, split === '');

  // Without any runtime read (none yet, or reminders not offered) the chips
  // say that a check is missing; only a reading that aged or failed is stale.
  const runtime = entries.runtime;
  const records = dispatchReadiness(runtime?.value ?? {}, { now, stale: !!runtime?.stale || !!runtime?.error || foreground });
  // Drawn only when a record changed: unchanged polls leave the chips alone.
  const chipsKey = JSON.stringify(records);
  if (chipsKey !== drawn) renderDispatchReadiness(dom.chips, records);
  const texts = [...new Set(records.filter((r) => r.state === 'blocked').map((r) => r.text.split('Bitte')[0].trim().replace(/[.!?:;,]+$/, '')))]
    .filter(Boolean);
  setText(dom.blockedText, texts.join(' · '));
  setHidden(dom.blocked, texts.length === 0);
  const rt = runtime?.value;
  setText(dom.checked, `Letzte Prüfung: ${timeText(rt?.readiness?.checkedAt ?? rt?.lastScanAt)}`);
  const pending = rt?.jobs?.pending ?? 0;
  setText(dom.planned, pending > 0 ? `${label(pending, 'Nachricht', 'Nachrichten')} geplant · noch nicht gesendet` : '');
  setHidden(dom.planned, !(pending > 0));

  // A ready chip, and as well a blocked or paused one, turns into "Status
  // prüfen" when its confirmation goes stale, also while polls bring the
  // same reply (which draws nothing): the caller redraws after `delay`.
  const times = rt?.readiness ? [rt.readiness.checkedAt, rt.readiness.email?.checkedAt, rt.readiness.sms?.checkedAt].filter(Boolean) : [];
  const delay = records.some((r) => r.checkedAt) ? dispatchExpiryDelay(times, now) : null;
  return { records, drawn: chipsKey, delay };
}

function drawDelivery(dom, stats) {
  const v = stats?.value;
  for (const [key, dd] of Object.entries(dom.deliveryRows)) setText(dd, v ? count(v.sms[key]) : '—');
  let sub;
  if (v) sub = `Letzter gespeicherter Zustellstand${stats.stale ? STALE : ''} · ${v.sms.reportCheckedAt ? timeText(v.sms.reportCheckedAt) : 'Noch kein Bericht gespeichert'}`;
  else if (stats?.old) sub = 'Diese Funktion ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.';
  else sub = 'Zustellstand nicht verfügbar.';
  setText(dom.delivery.sub, sub);
  const seg = v && v.sms.segments !== null ? `${label(v.sms.segments, 'SMS-Teil', 'SMS-Teile')} · keine Nachrichtenanzahl` : '';
  setText(dom.segments, seg);
  setHidden(dom.segments, seg === '');
}

const OUTLOOK_ERRORS = Object.freeze({
  outlook_site_unsupported: 'Die Versandvorschau ist für einzelne Betriebsstätten noch nicht verfügbar.',
  outlook_connector_update_required: 'Für die Versandvorschau den Velquaris Server aktualisieren.',
  outlook_too_large: 'Zu viele Termine für die Vorschau. Bitte wenden Sie sich an den Velquaris-Support.',
});

// The outlook of the next 14 days; redrawn only when its inputs changed.
// `drawn` is the key of what is on screen; answers the new key.
function drawOutlook(dom, entries, records, drawn) {
  const o = entries.outlook;
  const balance = entries.wallet?.value && !entries.wallet.value.loginRequired ? entries.wallet.value.balance : null;
  const active = records.some((r) => r.state === 'ready');
  const runtimeFresh = !!entries.runtime?.value && !entries.runtime.stale && !entries.runtime.error;
  const key = JSON.stringify([o?.value ?? null, o?.stale ?? false, o?.code ?? null, !!o?.error, balance, active, runtimeFresh]);
  if (key === drawn) return key;
  const v = o?.value;
  if (!v || !v.available) {
    const reason = v && !v.available ? v.reason : o?.code;
    const text = !o || (!v && !o.error) ? 'Versandvorschau wird geladen …' : OUTLOOK_ERRORS[reason] ?? 'Versandvorschau gerade nicht verfügbar.';
    setText(dom.outlook.sub, text);
    setHidden(dom.outlookBody, true);
    return key;
  }
  setHidden(dom.outlookBody, false);
  setText(dom.outlook.sub, `Heute und die nächsten 13 Tage · noch erwartet · automatische Terminerinnerungen${o.stale ? STALE : ''}`);
  setHidden(dom.inactive, !(runtimeFresh && !active));
  fillBars(dom.outlookChart, v.days, ['sms', 'smsParts', 'email'], (d) => `${weekdayUtc.format(noon(d.date)).replace('.', '')} ${d.date.slice(8, 10)}.`);
  const t = v.totals;
  const none = t.sms === 0 && t.email === 0;
  setText(dom.totals, none ? 'In den nächsten 14 Tagen sind keine automatischen Erinnerungen geplant.'
    : `${count(t.sms)} SMS (${label(t.smsParts, 'SMS-Teil', 'SMS-Teile')}) · ${label(t.email, 'E-Mail', 'E-Mails')}`);
  const projection = outlookProjection(v, balance);
  setHidden(dom.cost, projection.parts === 0);
  setText(dom.cost, projection.parts === 0 ? ''
    : `Voraussichtlich ${formatWalletBalance(projection.cost)} netto · geschätzt mit ${partPriceFormat.format(OUTLOOK_DEFAULT_PART_MICRO_EURO / 1e6)} je SMS-Teil`);
  let runText = '';
  if (projection.parts > 0 && balance !== null) {
    runText = projection.runOut ? `Guthaben reicht voraussichtlich bis ${longDayUtc.format(noon(projection.runOut))}.`
      : `Guthaben reicht für diesen Zeitraum, danach voraussichtlich ${formatWalletBalance(projection.remainder)} übrig.`;
  }
  setText(dom.runOut, runText);
  setHidden(dom.runOut, runText === '');
  setAttr(dom.runOut, 'data-tone', projection.runOut ? 'warning' : null);
  const u = v.undeliverable;
  const missing = u.recipient + u.consent + u.other;
  const reasons = [[u.recipient, 'ohne Mobilnummer bzw. E-Mail-Adresse'], [u.consent, 'ohne Einwilligung'], [u.other, 'aus anderem Grund']]
    .filter(([n]) => n > 0).map(([n, text]) => `${count(n)} ${text}`);
  setText(dom.undeliverable, missing > 0
    ? `${count(missing)} ${missing === 1 ? 'Erinnerung kann' : 'Erinnerungen können'} nicht zugestellt werden: ${reasons.join(', ')}.` : '');
  setHidden(dom.undeliverable, missing === 0);
  fillRows(dom.outlookTable.body, v.days.map((d) => ({ key: d.date, cells: [dayMonth(d.date), count(d.sms), count(d.smsParts), count(d.email)] })));
  return key;
}

// The first steps of a practice without messages; rebuilt only when they
// changed. Answers the key of what is on screen.
function drawFirstSteps(dom, presentation, records, rules, { drawn, showView }) {
  const show = presentation === 'empty';
  setHidden(dom.firstSteps, !show);
  if (!show) return drawn;
  const byKey = Object.fromEntries(records.map((r) => [r.key, r]));
  const steps = overviewFirstSteps(byKey, rules);
  const key = JSON.stringify(steps);
  if (key === drawn) return key;
  dom.stepsList.replaceChildren(...steps.map((step) => el('li', { className: 'cockpit-step', 'data-step': step.key, 'data-ready': String(step.ready) },
    viewLink(step.label, step.target.view, showView, step.target.tab),
    el('span', { className: 'ui-status', 'data-tone': step.ready ? 'ready' : 'neutral', text: step.badge }),
    ...(step.hint ? [el('p', { className: 'cockpit-step-hint', text: step.hint })] : []))));
  return key;
}

/** The channel-status panel writes the callout itself while it holds a fresh reading of this sign-in. */
function panelOwnsCallout(snap, b, connection, now) {
  if (!snap || !b) return false;
  const conn = JSON.stringify({ id: connection?.id ?? null, address: connection?.address ?? null,
    authenticationEpoch: connection?.authenticationEpoch ?? null });
  const age = now - snap.checkedAt;
  return snap.actor === b.actor && snap.identity === b.identity && snap.connection === conn && age >= 0 && age <= SNAPSHOT_MAX_AGE;
}

function drawCallout(callout, entries) {
  if (!callout) return;
  const status = overviewPracticeStatus(entries.runtime, entries.wallet);
  setAttr(callout, 'data-state', status.state);
  const title = callout.querySelector('strong');
  const text = callout.querySelector('p');
  if (title) setText(title, status.title);
  if (text) {
    setText(text, status.text);
    setHidden(text, status.text === '');
  }
}

// ------------------------------------------------------------ poll loop
// The reader polls on its own every 5 s while reading is allowed; these are
// the events that start, force or pause it. Answers the function that stops
// watching.

function watchTriggers(overview, { viewShown, wake, pause, forced, visibleKeys, groupId }) {
  const bodyWatch = new MutationObserver(wake);
  bodyWatch.observe(document.body, { attributes: true, attributeFilter: ['class'] });
  window.addEventListener('kelvo:practice-context', wake);
  let wasShown = viewShown();
  const shownChanged = () => {
    wasShown = viewShown();
    if (wasShown) forced(visibleKeys()); else pause();
    wake();
  };
  const visibilityWatch = new MutationObserver(() => { if (viewShown() !== wasShown) shownChanged(); });
  visibilityWatch.observe(overview, { attributes: true, attributeFilter: ['class'] });
  const onFocus = () => forced([]);
  // Only a confirmed change for the signed-in practice can change its runtime.
  const onDispatch = (event) => {
    const group = event?.detail?.groupId;
    if (typeof group === 'string' && group !== '' && group === groupId()) forced(['runtime']);
  };
  document.addEventListener('visibilitychange', shownChanged);
  window.addEventListener('focus', onFocus);
  window.addEventListener('kelvo-history-changed', onFocus);
  window.addEventListener('kelvo:sms-dispatch-changed', onDispatch);
  return () => {
    visibilityWatch.disconnect();
    bodyWatch.disconnect();
    window.removeEventListener('kelvo:practice-context', wake);
    document.removeEventListener('visibilitychange', shownChanged);
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('kelvo-history-changed', onFocus);
    window.removeEventListener('kelvo:sms-dispatch-changed', onDispatch);
  };
}

// ------------------------------------------------------------ mounting

function cockpitHost(overview) {
  let host = document.getElementById('practice-cockpit');
  if (!host) {
    host = el('div', { id: 'practice-cockpit' });
    const callout = document.getElementById('practice-overview-status');
    if (callout && overview.contains(callout)) callout.after(host); else overview.append(host);
  }
  overview.querySelector('.workspace-grid')?.remove();
  host.classList.add('cockpit');
  return host;
}

// What the cockpit's figures belong to: the sign-in, the connection and the site.
function contextStamp(b, connection, ctx) {
  const a = b?.actor;
  const i = b?.identity;
  return JSON.stringify([a?.userId, a?.username, a?.groupId, i?.licenseId, i?.epoch, connection?.id, connection?.address,
    connection?.licenseId, connection?.authenticationEpoch, ctx.siteRequired, ctx.bsnr]);
}

const realClock = Object.freeze({
  now: () => Date.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
});

/**
 * Mounts the cockpit into the overview view. Options: `bridge` (default
 * window.KELVO), `clock` {now, setTimeout, clearTimeout}, `channelStatus`,
 * `showView`, `pageHeader`. Throws "cockpit_root_missing" without the view.
 */
export function mountCockpit(overview, options = {}) {
  if (!(overview instanceof Element)) throw new Error('cockpit_root_missing');
  const opts = { ...DEFAULTS, ...options };
  const bridge = () => opts.bridge ?? window.KELVO ?? null;
  const clock = opts.clock ?? realClock;
  const host = cockpitHost(overview);
  const dom = buildDom(host, opts.showView);
  const callout = document.getElementById('practice-overview-status');
  const siteNotice = document.getElementById('practice-site-notice');

  let connection = null;
  let stamp = null;
  let foreground = false;
  let expiryTimer = null;
  let outlookKey = null;
  let stepsKey = null;
  let drawnChips = null;
  let calloutDrawn = false;
  let disposed = false;

  const context = () => practiceContextFor(bridge());
  const viewShown = () => overview.classList.contains('active-view') && document.visibilityState !== 'hidden';
  const locked = () => document.body.classList.contains('auth-checking') || context().changing === true;
  const signedIn = () => {
    const b = bridge();
    return !!(b && b.native && b.actor && b.identity && connection);
  };
  const canRead = () => !disposed && signedIn() && !locked() && viewShown();

  const reader = createOverviewReader({
    // A context that moved while the reply was under way resets the reader,
    // which drops this result with the rest.
    readKey: async (key) => {
      const value = await readOverviewData(key, { request: (path, data) => bridge().request(path, data), context: context() });
      checkContext();
      return value;
    },
    keys: () => overviewReadKeys(context()),
    clock,
    canRead,
    onChange: ({ foreground: fg, changed = true }) => {
      const redraw = changed || fg !== foreground;
      foreground = fg;
      if (redraw) render();
    },
  });

  /** A new context drops every value and timer. */
  function checkContext() {
    const next = contextStamp(bridge(), connection, context());
    if (next === stamp) return false;
    stamp = next;
    reader.reset();
    outlookKey = null;
    foreground = false;
    render();
    return true;
  }

  // ---------------------------------------------------------- drawing

  function render() {
    if (disposed) return;
    const entries = reader.entries;
    const stats = entries.statistics;
    const presentation = overviewPresentation(stats, signedIn() && !locked());
    setAttr(host, 'data-presentation', presentation);
    drawAnnouncement(dom, entries, { signedIn: signedIn(), foreground });
    drawSupport(dom, stats);
    drawWalletCard(dom, entries.wallet);
    drawFigureCards(dom, stats);
    drawNotices(dom, stats);
    drawTrend(dom, stats);
    const chips = drawAutomation(dom, entries, { now: clock.now(), foreground, drawn: drawnChips });
    drawnChips = chips.drawn;
    if (expiryTimer !== null) clock.clearTimeout(expiryTimer);
    expiryTimer = chips.delay === null ? null : clock.setTimeout(() => { expiryTimer = null; render(); }, chips.delay);
    drawDelivery(dom, stats);
    outlookKey = drawOutlook(dom, entries, chips.records, outlookKey);
    stepsKey = drawFirstSteps(dom, presentation, chips.records, entries.rules, { drawn: stepsKey, showView: opts.showView });
    const owned = !context().siteRequired && panelOwnsCallout(opts.channelStatus()?.statusSnapshot, bridge(), connection, clock.now());
    // The page's own wording stands until the first read; from then on a new
    // context shows its empty status at once, never the previous site's.
    if ((context().siteRequired || (signedIn() && !owned)) && (reader.loaded || calloutDrawn)) {
      drawCallout(callout, entries);
      calloutDrawn = true;
    }
    if (callout) setHidden(callout, presentation !== 'metrics');
    drawFooter(dom, stats);
  }

  // ---------------------------------------------------------- triggers

  function forced(extra = []) {
    checkContext();
    if (canRead()) reader.refresh(extra);
  }

  function reloadAll() {
    checkContext();
    if (canRead()) reader.read(overviewReadKeys(context()), { foreground: true });
  }

  // Loads when nothing was loaded yet. It runs on the events that can make
  // reading possible (sign-in settled, practice context, view shown), not on
  // every animation frame: an idle overview must not keep a core busy.
  function wake() {
    if (disposed || !viewShown()) return;
    checkContext();
    if (canRead() && !reader.loaded && !reader.busy) reader.read(overviewReadKeys(context()));
  }
  const unwatch = watchTriggers(overview, {
    viewShown, wake, pause: () => reader.pause(), groupId: () => bridge()?.actor?.groupId,
    forced: (extra) => forced(extra), visibleKeys: () => (context().siteRequired ? ['wallet'] : []),
  });
  dom.reload.addEventListener('click', reloadAll);

  function takeConnection(next) {
    connection = next ?? null;
    if (checkContext() && canRead()) reader.read(overviewReadKeys(context()));
  }
  const b = bridge();
  const offConnection = b && typeof b.onConnection === 'function' ? b.onConnection(takeConnection) : null;
  if (b && b.ready && typeof b.ready.then === 'function') b.ready.then(takeConnection, () => takeConnection(null));

  function dispose() {
    disposed = true;
    reader.dispose();
    if (expiryTimer !== null) clock.clearTimeout(expiryTimer);
    unwatch();
    window.removeEventListener('pagehide', dispose);
    if (typeof offConnection === 'function') offConnection();
  }
  window.addEventListener('pagehide', dispose);

  const header = opts.pageHeader();
  header?.mount?.(overview, {
    actions: dom.toolbar, status: dom.support,
    notices: [siteNotice, callout, dom.announcement, dom.notices].filter(Boolean),
  });

  stamp = contextStamp(bridge(), connection, context());
  render();
  wake();
  return Object.freeze({ root: host, reader, reload: reloadAll, refresh: forced, render, dispose, setConnection: takeConnection });
}

const overviewView = typeof document !== 'undefined' ? document.getElementById('overview-view') : null;
export const cockpit = overviewView ? mountCockpit(overviewView) : null;
