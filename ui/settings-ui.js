/*
 * Settings tabs: one category of the settings view at a time, chosen in a
 * tab list that follows the keyboard conventions of a tab list (selection
 * follows focus), remembered for the window's browsing session, with a help
 * note for the selected category. The list announces the orientation in
 * which it is drawn, which the component sheet decides by container width.
 *
 * Classic script: after app.js (it hands the view to the page header manager).
 */
(() => {
  'use strict';

  const view = document.getElementById('settings-view');
  if (!view) return;

  const STORAGE_KEY = 'kelvo.settings-category';
  const NOTES = Object.freeze({
    connection: 'Server und Verbindung dieses Arbeitsplatzes prüfen und bei Bedarf neu einrichten.',
    sms: '',
    signatures: 'Standardsignatur und persönliche Signatur getrennt speichern.',
    email: 'Absender und Mail-Layout getrennt speichern und eine Testmail senden.',
    documentation: 'Dokumentation in der Patientenakte je Praxis festlegen und speichern.',
    backups: 'Sicherungen prüfen, erstellen und bei Bedarf kontrolliert wiederherstellen.',
    permissions: 'Umgang mit fehlender Zustimmung festlegen und weitere Versandeinstellungen finden.',
    avv: 'Praxisdaten prüfen, AVV digital bestätigen und gespeicherte PDF herunterladen.',
  });
  const KEY_STEPS = Object.freeze({ ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 });

  const tabList = view.querySelector('.category-nav');
  const note = document.getElementById('settings-email-note');
  const tabs = () => [...view.querySelectorAll('.category-nav-item[data-settings-tab]')];
  // Hidden or disabled tabs drop out of selection, keyboard order and restoration.
  const available = () => tabs().filter((tab) => !tab.hidden && !tab.disabled);

  function remember(key) {
    try {
      sessionStorage.setItem(STORAGE_KEY, key);
    } catch {
      // Without session storage the tabs still work; the next start shows SMS.
    }
  }

  function recall() {
    try {
      return sessionStorage.getItem(STORAGE_KEY);
    } catch {
      return null;
    }
  }

  function select(tab, focus) {
    if (!tab || !available().includes(tab)) return;
    for (const other of tabs()) {
      const selected = other === tab;
      other.setAttribute('aria-selected', String(selected));
      other.tabIndex = selected ? 0 : -1;
      const panel = document.getElementById(other.getAttribute('aria-controls'));
      if (panel) panel.hidden = !selected;
    }
    const key = tab.dataset.settingsTab;
    if (note) {
      const text = Object.prototype.hasOwnProperty.call(NOTES, key) ? NOTES[key] : '';
      note.textContent = text;
      note.hidden = text === '';
    }
    remember(key);
    if (focus) tab.focus({ preventScroll: true });
  }

  for (const tab of tabs()) {
    tab.addEventListener('click', () => select(tab, false));
    tab.addEventListener('keydown', (event) => {
      const list = available();
      const index = list.indexOf(tab);
      if (index === -1) return;
      let target = null;
      if (Object.prototype.hasOwnProperty.call(KEY_STEPS, event.key)) {
        target = list[(index + KEY_STEPS[event.key] + list.length) % list.length];
      } else if (event.key === 'Home') target = list[0];
      else if (event.key === 'End') target = list[list.length - 1];
      if (!target) return;
      event.preventDefault();
      select(target, true);
    });
  }
  for (const button of view.querySelectorAll('[data-settings-open]')) {
    button.addEventListener('click', () => {
      select(available().find((tab) => tab.dataset.settingsTab === button.dataset.settingsOpen), true);
    });
  }

  function syncOrientation() {
    if (!tabList) return;
    const drawn = getComputedStyle(tabList).getPropertyValue('--settings-tab-orientation').trim();
    const orientation = drawn === 'horizontal' ? 'horizontal' : 'vertical';
    if (tabList.getAttribute('aria-orientation') !== orientation) tabList.setAttribute('aria-orientation', orientation);
  }
  syncOrientation();
  if (typeof ResizeObserver === 'function') new ResizeObserver(syncOrientation).observe(view);

  const remembered = recall();
  const list = available();
  select(list.find((tab) => tab.dataset.settingsTab === remembered)
    ?? list.find((tab) => tab.dataset.settingsTab === 'sms') ?? list[0], false);

  if (window.KELVOPageHeader) {
    const reload = document.getElementById('sms-settings-reload');
    const layout = view.querySelector('.settings-layout');
    window.KELVOPageHeader.mount(view, {
      actions: reload ? [{ element: reload, panel: document.getElementById('settings-sms') }] : [],
      content: layout ? [layout] : [],
    });
  }
})();
