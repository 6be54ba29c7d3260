/*
 * Navigation layer of the dashboard page: showView switches views, setMode
 * switches the window between the message window and the dashboard,
 * KELVOPageHeader lays out every view's header into the fixed slots of the
 * page grid, and KELVODrafts is the page-wide registry of unsaved work.
 *
 * Views are only ever hidden, never torn down, so unsaved work survives
 * every view change; nothing here asks the user anything.
 *
 * Classic script: after icons.js and dialogs.js, before settings-ui.js and
 * the bridge script (which wraps showView).
 */
(() => {
  'use strict';

  const VIEW_LABELS = Object.freeze({
    overview: 'Übersicht',
    send: 'Nachricht',
    templates: 'Vorlagen',
    rules: 'Terminerinnerungen',
    history: 'Versandverlauf',
    patients: 'Patientenlisten',
    recalls: 'Recalls',
    invoices: 'Rechnungen',
    settings: 'Einstellungen',
    billing: 'SMS-Guthaben',
  });
  const RESIZE_FAILED = 'Fenstergröße konnte nicht geändert werden. Fenster manuell anpassen.';
  const HISTORY_DESCRIPTION = 'Gesendete Nachrichten suchen und Versanddetails prüfen.';
  const CONTROLS = 'button, input, select, textarea, a, [role="button"]';
  const SLOT_CLASSES = ['page-status-entry', 'page-notice-entry', 'page-action-group', 'page-notices'];

  let dashboardMode = false;

  const own = (map, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(map, key);
  const shell = () => (window.KELVOShell && typeof window.KELVOShell.invoke === 'function' ? window.KELVOShell : null);
  const blank = (text) => !text || text.trim() === '';

  // ---------------------------------------------------------------- writes
  // Every write happens only when the value or place differs, so a pass over
  // an unchanged page changes nothing and the observer settles.

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setTitle(node, title) {
    if (node.getAttribute('title') !== title) node.setAttribute('title', title);
  }
  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }
  function setClass(node, name, on) {
    if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
  }
  function setAttr(node, name, value) {
    if (value === null) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }
  /** Appends child to parent unless it already is the parent's last child. */
  function appendIfNeeded(parent, child) {
    if (child.parentNode !== parent || parent.lastChild !== child) parent.append(child);
  }
  function moveInto(parent, child) {
    if (child.parentNode !== parent) parent.append(child);
  }

  // ------------------------------------------------------------ visibility

  function isHidden(node) {
    for (let current = node; current && current.nodeType === Node.ELEMENT_NODE; current = current.parentElement) {
      if (current.classList.contains('cockpit-sr-only')) return true;
      if (current.hidden && !SLOT_CLASSES.some((name) => current.classList.contains(name))) return true;
    }
    return false;
  }

  function hasVisibleText(node) {
    if (!node || isHidden(node)) return false;
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const parent = text.parentElement;
      if (blank(text.nodeValue) || !parent || isHidden(parent)) continue;
      if (getComputedStyle(parent).display !== 'none') return true;
    }
    return false;
  }

  // ------------------------------------------------------ page header manager

  const shortcut = document.querySelector('.dashboard-message-action');
  const pages = new Map();

  // A node with a class over the page's element builder (icons.js runs first).
  const element = (tag, className) => window.KELVOUI.element(tag, { class: className || null });

  function actionLabel(root) {
    const heading = root.querySelector('h1');
    return `Aktionen für ${heading ? heading.textContent.trim() : ''}`;
  }

  function layoutHeader(header) {
    header.dataset.pageHeaderReady = 'true';
    header.classList.add('page-header');
    const heading = header.querySelector('h1');
    const description = header.querySelector('.intro-copy') ?? element('p');
    description.classList.add('intro-copy');
    if (blank(description.textContent)) {
      description.textContent = header.closest('#history-view') ? HISTORY_DESCRIPTION : '';
    }
    const copy = element('div', 'page-heading-copy');
    const eyebrow = header.querySelector('.eyebrow');
    copy.append(...[eyebrow, heading, description].filter(Boolean));
    for (const child of [...header.children]) {
      if (blank(child.textContent) && !child.matches(CONTROLS) && !child.querySelector(CONTROLS)) child.remove();
    }
    const actions = [...header.children];
    const main = element('div', 'page-header-main');
    main.append(copy, element('div', 'page-header-shortcut'));
    header.replaceChildren(main);
    if (actions.length) {
      const bar = element('div', 'page-actions page-header-origin-actions');
      bar.setAttribute('role', 'group');
      bar.setAttribute('aria-label', `Aktionen für ${heading.textContent.trim()}`);
      bar.append(...actions);
      header.after(bar);
    }
  }

  function normalize() {
    for (const header of document.querySelectorAll('.view:not(#send-view) .page-intro')) {
      if (header.dataset.pageHeaderReady === 'true' || !header.querySelector('h1')) continue;
      layoutHeader(header);
    }
    const active = document.querySelector('section.view.active-view');
    const slot = active && active.querySelector('.page-header-shortcut');
    if (slot && shortcut && shortcut.parentNode !== slot) slot.append(shortcut);
    for (const page of pages.values()) sync(page);
  }

  function entries(value) {
    const list = value === undefined || value === null ? [] : Array.isArray(value) ? value : [value];
    return list.map((entry) => (entry instanceof Element ? { element: entry, panel: null } : {
      element: entry && entry.element instanceof Element ? entry.element : null,
      panel: entry && entry.panel instanceof Element ? entry.panel : null,
    })).filter((entry) => entry.element);
  }

  const panelHidden = (entry) => Boolean(entry.panel) && isHidden(entry.panel);

  function unmount(root, page) {
    for (const child of [...page.content.childNodes]) root.append(child);
    for (const entry of [...page.statuses, ...page.groups, ...page.noticeEntries]) root.append(entry.element);
    page.actions.remove();
    page.notices.remove();
    page.content.remove();
    pages.delete(root);
  }

  function mount(root, options = {}) {
    if (!(root instanceof Element)) return undefined;
    normalize();
    const previous = pages.get(root);
    if (previous && root.contains(previous.content)) unmount(root, previous);
    else if (previous) pages.delete(root);
    const header = [...root.children].find((child) => child.classList.contains('page-header'));
    if (!header) return undefined;

    root.classList.add('page-grid');
    const tabs = options.tabs instanceof Element ? options.tabs : null;
    if (tabs) tabs.classList.add('page-tabs');

    const actions = element('div', 'page-actions');
    actions.setAttribute('role', 'group');
    actions.setAttribute('aria-label', actionLabel(root));
    const status = element('div', 'page-action-status');
    const fallback = element('span', 'page-status-fallback');
    fallback.textContent = 'Stand: —';
    status.append(fallback);
    const controls = element('div', 'page-action-controls');
    actions.append(status, controls);
    const notices = element('div', 'page-notices');
    const content = element('div', 'page-content');

    const statuses = entries(options.status).map((entry) => {
      const statusHolder = element('div', 'page-status-entry');
      const noticeHolder = element('div', 'page-notice-entry');
      status.append(statusHolder);
      notices.append(noticeHolder);
      return { ...entry, statusHolder, noticeHolder };
    });
    const groups = entries(options.actions).map((entry) => {
      const holder = element('div', 'page-action-group');
      controls.append(holder);
      if (entry.element.classList.contains('page-actions')) {
        entry.element.classList.remove('page-actions');
        entry.element.classList.add('page-tab-actions');
      }
      return { ...entry, holder };
    });
    const noticeEntries = entries(options.notices).map((entry) => {
      const holder = element('div', 'page-notice-entry');
      notices.append(holder);
      return { ...entry, holder };
    });
    for (const node of Array.isArray(options.content) ? options.content : []) {
      if (node instanceof Node) content.append(node);
    }
    root.append(actions, notices, content);

    const page = {
      root, header, tabs, actions, status, controls, notices, content, options, fallback,
      statuses, groups, noticeEntries, description: header.querySelector('.intro-copy'),
    };
    pages.set(root, page);
    sync(page);
    return page;
  }

  const REFRESH_ENDINGS = ['neu laden', 'aktualisieren'];

  function sync(page) {
    const { root, header, options } = page;
    if (!root.contains(header)) return;
    const heading = header.querySelector('h1');
    if (page.description) setTitle(page.description, page.description.textContent.trim());
    if (heading) setTitle(heading, heading.textContent.trim());

    let shown = false;
    for (const entry of page.statuses) {
      const text = entry.element.textContent.trim();
      setTitle(entry.element, text);
      const visible = !panelHidden(entry) && !isHidden(entry.element);
      const tone = entry.element.getAttribute('data-tone');
      const warning = tone === 'error' || tone === 'warning'
        || (typeof options.statusIsNotice === 'function' && Boolean(options.statusIsNotice(entry.element)))
        || text.length > 120;
      moveInto(warning ? entry.noticeHolder : entry.statusHolder, entry.element);
      setHidden(entry.statusHolder, !(visible && !warning));
      setHidden(entry.noticeHolder, !(visible && warning));
      if (visible && !warning && text !== '') shown = true;
    }
    setHidden(page.fallback, shown);

    for (const entry of page.noticeEntries) {
      if (entry.element.classList.contains('cockpit-sr-only')) {
        moveInto(page.content, entry.element);
        setHidden(entry.holder, true);
      } else {
        moveInto(entry.holder, entry.element);
        setHidden(entry.holder, panelHidden(entry) || isHidden(entry.element) || !hasVisibleText(entry.element));
      }
    }

    for (const entry of page.groups) {
      moveInto(entry.holder, entry.element);
      setHidden(entry.holder, panelHidden(entry) || isHidden(entry.element));
      // An entry that is itself a refresh button (a view's own "Neu laden")
      // is placed last as one inside a group is: without the class it would
      // stand before another group's buttons.
      const buttons = [entry.element, ...entry.element.querySelectorAll('button')].filter((node) => node.localName === 'button');
      for (const button of buttons) {
        const label = (button.getAttribute('aria-label') ?? button.textContent).trim().toLocaleLowerCase('de-DE');
        if (!REFRESH_ENDINGS.some((ending) => label.endsWith(ending))) continue;
        setClass(button, 'page-refresh-action', true);
        appendIfNeeded(button.parentNode, button);
      }
    }

    const fixed = [header, page.tabs, page.actions, page.notices, page.content];
    for (const child of [...root.children]) {
      if (fixed.includes(child)) continue;
      if (child.classList.contains('page-header-origin-actions') && blank(child.textContent)
        && !child.querySelector('button, input, select, a')) {
        child.remove();
        continue;
      }
      page.content.append(child);
    }
    setHidden(page.notices, ![...page.notices.children].some((child) => !child.hidden && hasVisibleText(child)));

    let anchor = null;
    for (const node of fixed.filter(Boolean)) {
      const expected = anchor ? anchor.nextElementSibling : root.firstElementChild;
      if (expected !== node) {
        if (anchor) anchor.after(node);
        else root.prepend(node);
      }
      anchor = node;
    }
  }

  const KELVOPageHeader = Object.freeze({ normalize, activate: normalize, mount });

  // What normalize() reads of a mounted page lies outside its content area
  // (header, action bar, notices, the root's own children), except the
  // panels its entries belong to, whose hidden state may sit on an ancestor
  // inside the content, and an entry a view moves into or out of its
  // content (a screen-reader notice lives there). Any
  // other change inside a content area (list rows drawn, texts of a form)
  // leaves the header as it is, and passing over every page after each row
  // step, with the styles it reads, cost more than drawing the rows.
  function headerMayChange(record) {
    for (const page of pages.values()) {
      if (!page.content.contains(record.target)) continue;
      if (record.type === 'attributes') {
        return [...page.statuses, ...page.groups, ...page.noticeEntries]
          .some((entry) => entry.panel && record.target.contains(entry.panel));
      }
      if (record.type !== 'childList') return false;
      for (const node of [...record.addedNodes, ...record.removedNodes]) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        for (const other of pages.values()) {
          for (const entry of [...other.statuses, ...other.groups, ...other.noticeEntries]) {
            if (node.contains(entry.element)) return true;
          }
        }
      }
      return false;
    }
    return true;
  }

  const main = document.querySelector('.main-content');
  if (main && typeof MutationObserver === 'function') {
    new MutationObserver((records) => { if (records.some(headerMayChange)) normalize(); }).observe(main, {
      subtree: true, childList: true, characterData: true, attributes: true,
      attributeFilter: ['hidden', 'class', 'data-tone'],
    });
  }
  normalize();

  // -------------------------------------------------- registry of unsaved work

  const checks = new Map();
  const KELVODrafts = Object.freeze({
    register(name, check) {
      checks.set(String(name), check);
    },
    blocked() {
      for (const check of checks.values()) {
        try {
          if (check()) return true;
        } catch {
          return true; // a check that cannot answer counts as unsaved work
        }
      }
      return false;
    },
  });

  // ------------------------------------------------------- modes and views

  function setMode(dashboard) {
    dashboardMode = Boolean(dashboard);
    document.body.classList.toggle('dashboard-mode', dashboardMode);
    document.body.classList.toggle('compose-mode', !dashboardMode);
    const bridge = shell();
    if (!bridge) return Promise.resolve();
    return Promise.resolve()
      .then(() => bridge.invoke('set_desktop_mode', { dashboard: dashboardMode }))
      .then(() => undefined, () => {
        const label = document.getElementById('page-label');
        if (label) label.title = RESIZE_FAILED;
      });
  }

  // A tooltip closes when the pointer or focus leaves its anchor; a view
  // change hides the anchor without either event, so the tip would stay
  // over the next view. An engine without popovers shows a popover tip
  // through `hidden` and refuses the pseudo-class: the view must change
  // all the same.
  function closeTooltips() {
    for (const tip of document.querySelectorAll('[role="tooltip"]')) {
      if (!tip.hasAttribute('popover') || typeof tip.hidePopover !== 'function') {
        tip.hidden = true;
        continue;
      }
      try {
        if (tip.matches(':popover-open')) tip.hidePopover();
      } catch {
        tip.hidden = true;
      }
    }
  }

  function showView(name, focusHeading = true) {
    if (!own(VIEW_LABELS, name)) return;
    if (name === 'send' && dashboardMode) setMode(false);
    else if (name !== 'send' && !dashboardMode) setMode(true);
    for (const section of document.querySelectorAll('section.view')) {
      section.classList.toggle('active-view', section.id === `${name}-view`);
    }
    KELVOPageHeader.activate();
    closeTooltips();
    for (const item of document.querySelectorAll('.nav-item[data-view]')) {
      const current = item.dataset.view === name;
      item.classList.toggle('active', current);
      if (current) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    const label = VIEW_LABELS[name];
    const pageLabel = document.getElementById('page-label');
    if (pageLabel) pageLabel.textContent = label;
    document.title = `Velquaris · ${label}`;
    window.scrollTo(0, 0);
    if (focusHeading) {
      const heading = document.getElementById(`${name}-view`)?.querySelector('h1');
      if (heading) {
        heading.tabIndex = -1;
        heading.focus({ preventScroll: true });
      }
    }
  }

  window.KELVOPageHeader = KELVOPageHeader;
  window.KELVODrafts = KELVODrafts;
  window.showView = showView;
  window.setMode = setMode;

  // ------------------------------------------------------------------ start

  const miniMark = document.querySelector('.topbar .mini-mark');
  const brandMark = document.querySelector('.sidebar .brand-mark');
  if (miniMark && brandMark) miniMark.replaceWith(brandMark.cloneNode(true));

  // The handlers look showView up at each click, so they go through the bridge's wrapper.
  for (const button of document.querySelectorAll('[data-view]')) {
    button.addEventListener('click', () => window.showView(button.dataset.view));
  }
  for (const button of document.querySelectorAll('[data-dashboard]')) {
    button.addEventListener('click', () => {
      setMode(true);
      window.showView('overview');
    });
  }
  const focusEditor = () => {
    const editor = [...document.querySelectorAll('.ad-composer textarea')].find((area) => !area.disabled);
    editor?.focus({ preventScroll: true });
  };
  for (const button of document.querySelectorAll('[data-compose]')) {
    button.addEventListener('click', () => {
      setMode(false);
      window.showView('send');
      document.querySelector('.ad-composer textarea')?.focus();
    });
  }
  // A control reached with the keyboard is shown whole. The engine scrolls
  // a focused control only until part of it shows, and leaves one that is
  // already some 30 px in view where it is, half below the window's edge.
  const clipped = (node) => {
    const r = node.getBoundingClientRect();
    if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return true;
    for (let box = node.parentElement; box && box !== document.documentElement; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (!/(auto|scroll)/.test(style.overflowX + style.overflowY)) continue;
      const c = box.getBoundingClientRect();
      const top = c.top + box.clientTop;
      const left = c.left + box.clientLeft;
      if (r.top < top - 1 || r.left < left - 1 || r.bottom > top + box.clientHeight + 1 || r.right > left + box.clientWidth + 1) return true;
    }
    return false;
  };
  // Only a focus moved by Tab: a click leaves the page where it is.
  let tabbedAt = -Infinity;
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Tab') tabbedAt = event.timeStamp;
  }, true);
  document.addEventListener('focusin', (event) => {
    const target = event.target;
    if (!(target instanceof Element) || event.timeStamp - tabbedAt > 1000) return;
    requestAnimationFrame(() => {
      if (document.activeElement === target && target.isConnected && clipped(target)) {
        target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      }
    });
  });

  window.addEventListener('kelvo:gdt-open', (event) => {
    let dialogOpen = Boolean(document.querySelector('dialog[open]'));
    try {
      dialogOpen ||= Boolean(document.querySelector(':popover-open'));
    } catch {
      // An engine without popovers has none open.
    }
    window.showView('send', !dialogOpen);
    if (event.detail && event.detail.focusEditor === true && !dialogOpen && !KELVODrafts.blocked()) focusEditor();
  });

  if (new URLSearchParams(location.search).get('mode') === 'dashboard') {
    setMode(true);
    window.showView('overview');
  } else if (shell()) {
    setMode(false);
  }
})();
