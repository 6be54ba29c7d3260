// Browser preview of the dashboard: with ?demo=1 in the address (and only
// then) the shell's invoke object is replaced by one that answers from fixed,
// fictional data, so the pages can be looked at in a plain browser. It sends
// nothing anywhere and listens to no events.
(function () {
  'use strict';
  if (new URLSearchParams(window.location.search).get('demo') !== '1') return;

  const patient = Object.freeze({
    id: 'demo-patient', firstName: 'Erika', lastName: 'Musterfrau', number: 'DEMO-001', mobile: '+49 151 00000000',
  });
  const history = [];

  const profile = {
    schemaVersion: 2,
    product: 'KELVO',
    source: 'demo',
    licenseId: 'KELVO-DEMO',
    groups: [{ id: 'demo-group', name: 'Praxis Sonnenhof', site_ids: ['demo-site'], billing_site_id: 'demo-site' }],
    sites: [{ id: 'demo-site', name: 'Praxis Sonnenhof', bsnr: '999999999' }],
    doctors: [{ id: 'demo-doctor', name: 'Dr. Anna Beispiel', site_id: 'demo-site' }],
  };

  const paths = {
    '/v1/zanto/practice': () => profile,
    '/v1/templates': () => ({
      version: 1,
      templates: [
        { id: 'appointment-reminder', name: 'Terminerinnerung', text: 'Wir erinnern an Ihren Termin am {datum} um {uhrzeit}.' },
        { id: 'appointment-confirmation', name: 'Terminbestätigung', text: 'Ihr Termin am {datum} um {uhrzeit} ist bestätigt.' },
      ],
      tariff: { priceMilliEuro: 75, maxParts: 3 },
    }),
    '/v1/zanto/sandbox-options': () => ({
      enabled: true,
      roles: [{ id: 'demo-role', name: 'Ärztin' }],
      sites: [{ id: 'demo-site', name: 'Praxis Sonnenhof' }],
      defaultSiteId: 'demo-site',
    }),
    '/v1/zanto/types': () => ({
      types: [
        { id: 'checkup', name: 'Kontrolle' },
        { id: 'consultation', name: 'Besprechung' },
        { id: 'vaccination', name: 'Impfung' },
      ],
    }),
    '/v1/reminder-rules': () => ({
      rules: [{
        id: 'demo-rule', typeId: 'checkup', trigger: 'before_start', minutes: 1440, enabled: true,
        text: 'Wir erinnern an Ihren Kontrolltermin morgen um {uhrzeit}.',
      }],
    }),
    '/v1/reminders/preview': () => ({ jobs: [] }),
    '/v1/zanto/chart-settings': () => ({ version: 1, enabled: false }),
    '/v1/zanto/message-history': () => ({ items: history.slice() }),
    '/v1/zanto/sandbox-message': (data) => {
      history.unshift({
        patient: { ...patient },
        sentAt: new Date().toISOString(),
        text: data && typeof data.text === 'string' ? data.text : '',
        documentation: { status: 'skipped' },
      });
      return { documentation: { status: 'skipped' } };
    },
  };

  // The demo shows the dashboard: its status answer is a confirmed session.
  const demoActor = (groupId) => ({
    userId: 'demo-user', groupId: groupId || 'demo-group', siteId: '', siteBsnr: '', username: 'Demo-Benutzer',
  });

  const commands = {
    desktop_status: () => ({ version: 'Web-Demo', phase: 'development', message: 'Browser-Vorschau des aktuellen Velquaris-Clients' }),
    connector_status: () => ({ endpoint: 'Demo-Verbindung' }),
    connect_connector: () => ({ endpoint: 'Demo-Verbindung' }),
    discover_connectors: () => [{ id: 'demo', name: 'Velquaris Browser-Demo', address: 'Nur Beispieldaten' }],
    chart_status: (args) => {
      const actor = demoActor(args && args.groupId);
      return { authenticated: true, username: actor.username, userId: actor.userId, groupId: actor.groupId, actor };
    },
    patient_context: () => ({
      available: true,
      patient: { ...patient },
      appointments: [{ id: 'demo-appointment', start: '2026-10-09T09:30:00+02:00', type: 'Kontrolle' }],
    }),
    connector_request: (args) => {
      const path = String(args && args.path || '').split('?', 1)[0];
      const answer = paths[path];
      return answer ? answer(args && args.data) : {};
    },
  };

  const demo = {
    core: {
      invoke(cmd, args) {
        const answer = commands[cmd];
        return Promise.resolve(answer ? answer(args || {}) : null);
      },
    },
  };
  // The page framework reaches the shell through invoke(); keep that shape.
  demo.invoke = demo.core.invoke;
  Object.defineProperty(window, 'KELVOShell', { value: demo, writable: true, configurable: true, enumerable: true });
  const mark = () => document.body && document.body.classList.add('web-demo-mode');
  if (document.body) mark(); else document.addEventListener('DOMContentLoaded', mark, { once: true });
})();
