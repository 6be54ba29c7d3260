// Signs a practice user in with their Zanto account, lets a user of several
// practices choose one, and opens the dashboard. A still valid native session
// skips the form. The password lives only in its field and in the one call
// that carries it: the field is cleared as soon as the call is issued.
(function () {
  'use strict';

  const LAST_LOGIN_PREFIX = 'kelvo.last-login.v1:';
  const MANUAL = ':manual:';
  const MAX_USERNAME = 120;
  const SYSTEM_USERS = ['qzsystem', 'qzbackup'];
  const DASHBOARD = './index.html?mode=dashboard';

  const ERROR_TEXTS = Object.freeze({
    'Zanto-Station konnte nicht eindeutig zugeordnet werden. Zanto auf diesem Arbeitsplatz öffnen und erneut versuchen.':
      'Zanto-Station nicht erkannt. Bitte öffnen Sie Zanto auf diesem Arbeitsplatz und versuchen Sie es erneut.',
    'Zanto hat die Anmeldung abgelehnt. Benutzer, Passwort oder Zanto-Berechtigung prüfen.':
      'Zanto hat die Anmeldung abgelehnt. Bitte prüfen Sie Benutzer, Passwort oder Zanto-Berechtigung.',
    'Zanto-Anmeldung wurde nicht eindeutig bestätigt. Zanto-Version und Benutzerberechtigung prüfen.':
      'Zanto-Anmeldung nicht bestätigt. Bitte wenden Sie sich an Ihren Administrator.',
    'Zanto hat keine gültige Sitzung zurückgegeben. Zanto neu starten und erneut versuchen.':
      'Zanto hat keine gültige Sitzung zurückgegeben. Bitte starten Sie Zanto neu und versuchen Sie es erneut.',
    'Zanto-REST-Anbindung nicht erreichbar oder Antwort ungültig. Serverkonfiguration prüfen.':
      'Die Verbindung zu Zanto konnte nicht bestätigt werden. Bitte wenden Sie sich an Ihren Administrator.',
    'Zanto-Anmeldung fehlgeschlagen. Benutzer, Passwort und Serverkonfiguration prüfen.':
      'Anmeldung fehlgeschlagen. Bitte Zanto-Benutzer und Passwort prüfen.',
    'Anmeldung fehlgeschlagen.': 'Anmeldung fehlgeschlagen. Bitte Zanto-Benutzer und Passwort prüfen.',
    'Verbindung geändert. Erneut anmelden.': 'Verbindung geändert. Bitte melden Sie sich erneut an.',
    'Anmeldung wurde abgebrochen. Erneut anmelden.': 'Anmeldung abgebrochen. Bitte melden Sie sich erneut an.',
    'Zuerst den Server verbinden.': 'Bitte verbinden Sie diesen Arbeitsplatz mit dem Velquaris Server.',
    'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.':
      'Velquaris Server nicht erreichbar. Bitte wenden Sie sich an Ihren Administrator.',
    'Zugangsberechtigung ungültig. Server erneut verbinden.': 'Zugangsberechtigung ungültig. Server erneut verbinden.',
    'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.': 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
    no_groups: 'Keine Praxiszuordnung gefunden. Bitte wenden Sie sich an Ihren Administrator.',
    practice_access_unavailable: 'Für diesen Zanto-Benutzer ist keine Praxis freigeschaltet. Bitte wenden Sie sich an Ihren Administrator.',
    practice_scope_unverified: 'Die Praxiszuordnung konnte nicht geprüft werden. Bitte wenden Sie sich an Ihren Administrator.',
  });

  const $ = (id) => document.getElementById(id);
  const el = {
    title: $('title'),
    login: $('login'),
    username: $('username'),
    manualField: $('manual-user-field'),
    manual: $('manual-username'),
    password: $('password'),
    submit: $('submit'),
    practice: $('practice-login'),
    identity: $('login-identity'),
    practiceHost: $('login-practice'),
    practiceSubmit: $('practice-submit'),
    signout: $('practice-signout'),
    status: $('status'),
  };

  let busy = false;
  let loginGroup = '';
  let storageKey = null;
  let remembered = null;
  let accepted = null; // { actor, username, choices } of the practice step
  let choice = null;

  const shell = () => {
    const s = window.KELVOShell;
    return s && typeof s.invoke === 'function' ? s : null;
  };
  const invoke = (cmd, args) => shell().invoke(cmd, args === undefined ? {} : args);

  class Refusal extends Error {
    constructor(code) { super(code); this.code = code; }
  }

  // Every message of the page stands in the one status line; a failure is
  // told apart by its tone.
  function status(text, tone = null) {
    el.status.textContent = text;
    if (tone) el.status.dataset.tone = tone;
    else delete el.status.dataset.tone;
  }

  function failureText(error) {
    if (typeof error === 'string') return error;
    if (error instanceof Refusal) return error.code;
    if (error && typeof error.error === 'string') return error.error;
    if (error && typeof error.message === 'string') return error.message;
    return '';
  }
  function showError(error, fallback) {
    const text = failureText(error);
    status(Object.prototype.hasOwnProperty.call(ERROR_TEXTS, text) ? ERROR_TEXTS[text] : fallback, 'error');
  }

  const nonBlank = (v) => typeof v === 'string' && v.trim() !== '';

  function loginControls(disabled) {
    for (const c of [el.username, el.manual, el.password, el.submit]) c.disabled = disabled;
    el.login.setAttribute('aria-busy', disabled ? 'true' : 'false');
  }
  function practiceControls(disabled) {
    el.practiceSubmit.disabled = disabled;
    el.signout.disabled = disabled;
    for (const radio of el.practiceHost.querySelectorAll('input')) radio.disabled = disabled;
  }

  function readRemembered(key) {
    try {
      const raw = window.localStorage.getItem(key);
      if (raw === null) return null;
      const value = JSON.parse(raw);
      if (value && typeof value.groupId === 'string' && typeof value.username === 'string' &&
          value.username.length <= MAX_USERNAME) return value;
    } catch { /* unreadable storage counts as nothing */ }
    return null;
  }
  function remember(groupId, username) {
    if (!storageKey || typeof username !== 'string' || username === '') return;
    try {
      window.localStorage.setItem(storageKey, JSON.stringify({ groupId, username }));
    } catch { /* the next login simply starts without a preselection */ }
  }

  function manualSelected() { return el.username.value === MANUAL; }
  function syncManual() {
    const manual = manualSelected();
    el.manualField.hidden = !manual;
    el.manual.required = manual;
  }

  function fillUsers(users, unavailable) {
    const options = [];
    const option = (value, label) => {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = label;
      return o;
    };
    if (users.length > 0) options.push(option('', 'Benutzer auswählen'));
    for (const name of users) options.push(option(name, name));
    options.push(option(MANUAL, 'Benutzername manuell eingeben'));
    el.username.replaceChildren(...options);
    el.username.value = users.length === 0 ? MANUAL : '';
  }

  function restoreUser(users, groups) {
    if (!remembered) return;
    if (!groups.some((g) => g.id === remembered.groupId)) return;
    if (loginGroup !== '' && remembered.groupId !== loginGroup) return;
    if (users.length === 0) {
      el.manual.value = remembered.username;
      return;
    }
    const wanted = remembered.username.toLocaleLowerCase('de-DE');
    const match = users.find((u) => u.toLocaleLowerCase('de-DE') === wanted);
    if (match !== undefined) el.username.value = match;
  }

  async function loginUsers() {
    try {
      const reply = await invoke('connector_request', { path: '/v1/zanto/login-users', data: null });
      if (!reply || !Array.isArray(reply.users)) return { users: [], unavailable: true };
      const users = reply.users
        .map((u) => u && u.username)
        .filter((name) => nonBlank(name) && name.length <= MAX_USERNAME &&
          !SYSTEM_USERS.includes(name.trim().toLowerCase()));
      return { users, unavailable: false };
    } catch {
      return { users: [], unavailable: true };
    }
  }

  async function startup() {
    if (!shell()) {
      status('Bitte die installierte Velquaris-App öffnen. Im Browser werden keine Zanto-Zugangsdaten abgefragt.');
      return;
    }
    busy = true;
    try {
      const connection = await invoke('connector_status');
      if (!connection) {
        window.location.replace('./start.html');
        return;
      }
      const profile = await invoke('connector_request', { path: '/v1/zanto/practice', data: null });
      const groups = profile && Array.isArray(profile.groups) ? profile.groups.filter((g) => g && typeof g.id === 'string') : [];
      if (groups.length === 0) throw new Refusal('no_groups');
      const legacyMulti = groups.length > 1 && groups.every((g) => nonBlank(g.name));
      const licenseId = profile.licenseId === undefined ? null : profile.licenseId;
      storageKey = LAST_LOGIN_PREFIX + JSON.stringify([connection.id ?? connection.address, licenseId]);
      remembered = readRemembered(storageKey);
      if (groups.length === 1) loginGroup = groups[0].id;
      else if (legacyMulti && remembered && groups.some((g) => g.id === remembered.groupId)) loginGroup = remembered.groupId;

      let last = null;
      for (const group of groups) {
        last = await invoke('chart_status', { groupId: group.id, logout: false });
        if (last && last.authenticated && last.actor && last.actor.userId) {
          busy = false;
          accept(last);
          return;
        }
      }
      if (!last || last.configured !== true) {
        status('Die Anmeldung ist noch nicht eingerichtet. Bitte wenden Sie sich an Ihren Administrator.');
        return;
      }
      if (legacyMulti && loginGroup === '') {
        status('Dieser Velquaris Server benötigt eine gespeicherte Praxiszuordnung. Bitte wenden Sie sich an Ihren Administrator.');
        return;
      }
      const { users, unavailable } = await loginUsers();
      fillUsers(users, unavailable);
      restoreUser(users, groups);
      syncManual();
      loginControls(false);
      status(unavailable
        ? 'Benutzerliste nicht verfügbar; bitte geben Sie Ihren Zanto-Benutzernamen manuell ein.'
        : users.length === 0 ? 'Keine Benutzer gefunden; bitte geben Sie Ihren Zanto-Benutzernamen manuell ein.' : '');
      if (manualSelected()) el.manual.focus();
      else if (el.username.value !== '') el.password.focus();
      else el.username.focus();
    } catch (error) {
      showError(error, 'Velquaris Server nicht erreichbar. Bitte wenden Sie sich an Ihren Administrator.');
    } finally {
      busy = false;
    }
  }

  // Checks a session reply and moves on: the practice step or the dashboard.
  function accept(reply) {
    const actor = reply && reply.actor;
    if (!reply || !reply.authenticated || !actor || !actor.userId || !actor.groupId) {
      throw new Refusal(reply && reply.error ? reply.error : reply && reply.reason ? reply.reason : 'identity_missing');
    }
    let choices = null;
    if (reply.practiceChoices !== undefined) {
      if (!Array.isArray(reply.practiceChoices)) throw new Refusal('practice_scope_unverified');
      if (reply.practiceChoices.length === 0) throw new Refusal('practice_access_unavailable');
      const ids = reply.practiceChoices.map((c) => c && c.id);
      const valid = ids.every((id) => typeof id === 'string' && id !== '') &&
        new Set(ids).size === ids.length && ids.includes(actor.groupId) &&
        reply.practiceChoices.every((c) => nonBlank(c.name));
      if (!valid) throw new Refusal('practice_scope_unverified');
      choices = reply.practiceChoices;
    }
    el.login.hidden = true;
    el.username.value = '';
    el.manual.value = '';
    el.password.value = '';
    const username = actor.username || reply.username;
    if (choices && choices.length > 1) {
      showPracticeStep(actor, choices);
      return;
    }
    finish(actor.groupId, username);
  }

  function showPracticeStep(actor, choices) {
    accepted = { actor, choices };
    const preselect = remembered && choices.some((c) => c.id === remembered.groupId) ? remembered.groupId : null;
    choice = window.KELVODialog.choiceList({
      name: 'login-practice',
      label: 'Praxis',
      options: choices.map((c) => ({ value: c.id, label: c.name, bsnr: c.bsnr })),
      value: preselect,
    });
    if (choices.length > 6) choice.element.classList.add('ui-choice-list--scroll');
    const radios = choice.element.querySelectorAll('input[type="radio"]');
    if (radios[0]) radios[0].required = true;
    el.practiceHost.replaceChildren(choice.element);
    // Only the confirmed actor's name identifies the user here.
    el.identity.textContent = (actor.username ? `Angemeldet als ${actor.username}. ` : '') + 'Ihr Benutzer hat Zugriff auf mehrere Praxen.';
    el.title.textContent = 'Praxis auswählen';
    el.practice.hidden = false;
    practiceControls(false);
    status('');
    focusChoice();
  }

  function focusChoice() {
    const radios = [...el.practiceHost.querySelectorAll('input[type="radio"]')];
    (radios.find((r) => r.checked) || radios[0])?.focus();
  }

  function finish(groupId, username) {
    remember(groupId, username);
    window.location.replace(DASHBOARD);
  }

  el.username.addEventListener('change', () => {
    syncManual();
    el.password.value = '';
    (manualSelected() ? el.manual : el.password).focus();
  });

  el.login.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy || el.login.hidden) return;
    const username = (manualSelected() ? el.manual.value : el.username.value).trim();
    if (username === '' || username === MANUAL) {
      status('Bitte einen Zanto-Benutzer auswählen.', 'error');
      return;
    }
    busy = true;
    loginControls(true);
    status('Anmeldung wird geprüft …');
    try {
      const call = invoke('chart_login', { groupId: loginGroup, username, password: el.password.value });
      el.password.value = '';
      let reply;
      try {
        reply = await call;
      } finally {
        el.password.value = '';
      }
      accept(reply);
    } catch (error) {
      showError(error, 'Anmeldung fehlgeschlagen. Bitte Zanto-Benutzer und Passwort prüfen.');
      loginControls(false);
    } finally {
      busy = false;
    }
  });

  el.practice.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy || !accepted || !choice) return;
    const chosen = choice.value;
    if (!accepted.choices.some((c) => c.id === chosen)) return;
    busy = true;
    practiceControls(true);
    status('Praxis wird geöffnet …');
    try {
      const reply = chosen === accepted.actor.groupId
        ? await invoke('chart_status', { groupId: chosen, logout: false })
        : await invoke('chart_switch', { groupId: chosen });
      const actor = reply && reply.actor;
      if (!reply || !reply.authenticated || !actor || actor.groupId !== chosen || actor.userId !== accepted.actor.userId) {
        throw new Refusal(reply && reply.error ? reply.error : reply && reply.reason ? reply.reason : 'practice_scope_unverified');
      }
      finish(chosen, actor.username || reply.username);
    } catch (error) {
      showError(error, 'Die Praxis konnte nicht geöffnet werden. Bitte versuchen Sie es erneut.');
      practiceControls(false);
      focusChoice();
    } finally {
      busy = false;
    }
  });

  el.signout.addEventListener('click', async () => {
    if (busy || !accepted) return;
    busy = true;
    practiceControls(true);
    try {
      await invoke('chart_status', { groupId: accepted.actor.groupId, logout: true });
      window.location.reload();
    } catch (error) {
      showError(error, 'Abmelden fehlgeschlagen. Bitte versuchen Sie es erneut.');
      practiceControls(false);
    } finally {
      busy = false;
    }
  });

  window.KELVOLogin = startup();
})();
