// Update panel: shows the state of the start-up update in a small panel,
// blocks the page while the update is checked, downloaded or installed, and
// fills the dashboard's version line. Reads the state only through the
// command desktop_status; runs once per page load and publishes nothing.
(function () {
  'use strict';

  const shell = window.KELVOShell;
  // In a plain browser there is no update to show.
  if (!shell || typeof shell.invoke !== 'function') return;

  const BLOCKING = new Set(['checking', 'downloading', 'installing']);
  const HIDDEN = new Set(['current', 'development', 'manual']);
  const PLATFORM_LABELS = { windows: 'Windows-App', macos: 'Mac-App', linux: 'Linux-App' };
  const POLL_MS = 500;
  // "manual" with this text: the update waits for the installation choice, or
  // (after "Nur diesmal starten") its check runs and may start a download that
  // ends in a restart. The panel keeps asking until the phase moves on, so that
  // download blocks the page in time. Any other "manual" is final.
  const CHOICE_MESSAGE = 'Velquaris für diesen Arbeitsplatz einrichten.';

  function platformLabel(platform) {
    return Object.prototype.hasOwnProperty.call(PLATFORM_LABELS, platform) ? PLATFORM_LABELS[platform] : 'Desktop-App';
  }

  // " (P %)" for a known, non-zero size: rounded to the nearest whole number
  // (halves up), never above 100 (a server may send more than it announced).
  // The blank before the bracket stays a place to wrap; "(P %)" is a span
  // kept on one line, so the panel never parts the number from its sign.
  function percentSuffix(downloaded, total) {
    if (typeof total !== 'number' || total === 0 || typeof downloaded !== 'number') return [];
    // Integer arithmetic: 995 of 1,000 must give 100, not a float's 99.
    const percent = Math.min(100, Math.floor((downloaded * 200 + total) / (2 * total)));
    const kept = document.createElement('span');
    kept.className = 'desktop-update-percent';
    kept.textContent = `(${percent} %)`;
    return [' ', kept];
  }

  function pageRoot() {
    return document.querySelector('.app-shell, #startup, #login');
  }

  // While the update blocks the page, everything else in the body is held
  // with the page root. A dialog is a modal in the top layer, above the
  // overlay: left alone, one opened before the download (or by a reply that
  // arrives during it) would stay usable, and the restart would cut what was
  // confirmed in it. So every other child of the body, and every one added
  // meanwhile, is made inert; the overlay and the panel go into the top layer
  // above any dialog; and no key does anything (Escape would still close an
  // inert modal dialog, Space would scroll the page). Once the update no
  // longer blocks (it failed), what was held is given back as it was, with
  // the focus where it had been.
  // Answers a function that holds (true) or releases (false) the page.
  function pageHold(panel, overlay) {
    const held = new Set();
    const layers = [overlay, panel].filter((layer) => typeof layer.showPopover === 'function');
    let observer = null;
    let focused = null;

    const holdChild = (node) => {
      if (!(node instanceof HTMLElement) || node === panel || node === overlay || node.inert) return;
      node.inert = true;
      held.add(node);
    };
    // Shown again, a popover goes to the top of the top layer, above a
    // dialog opened after it.
    const raise = () => {
      for (const layer of layers) {
        layer.popover = 'manual';
        if (layer.matches(':popover-open')) layer.hidePopover();
        layer.showPopover();
      }
    };
    // A dialog opened during the hold takes the focus before it is made
    // inert; that is where the focus goes back to.
    const noteFocus = (event) => { focused = event.target; };
    const swallowKey = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
    };

    function hold() {
      if (observer) return;
      focused = document.activeElement;
      for (const child of document.body.children) holdChild(child);
      raise();
      observer = new MutationObserver((records) => {
        for (const record of records) record.addedNodes.forEach(holdChild);
        raise();
      });
      observer.observe(document.body, { childList: true });
      window.addEventListener('keydown', swallowKey, true);
      document.addEventListener('focusin', noteFocus, true);
    }

    function release() {
      if (!observer) return;
      observer.disconnect();
      observer = null;
      window.removeEventListener('keydown', swallowKey, true);
      document.removeEventListener('focusin', noteFocus, true);
      for (const layer of layers) {
        if (layer.matches(':popover-open')) layer.hidePopover();
        layer.removeAttribute('popover');
      }
      for (const node of held) node.inert = false;
      held.clear();
      const lost = !document.activeElement || document.activeElement === document.body;
      if (lost && focused instanceof HTMLElement && focused !== document.body && focused.isConnected) focused.focus();
      focused = null;
    }

    return (blocking) => (blocking ? hold() : release());
  }

  function start() {
    const versionLine = document.getElementById('dashboard-version');
    if (versionLine) versionLine.textContent = 'Version wird geladen …';

    const panel = document.createElement('div');
    panel.className = 'desktop-update-panel';
    panel.setAttribute('role', 'status');
    const heading = document.createElement('strong');
    heading.textContent = 'Velquaris startet';
    const message = document.createElement('p');
    message.textContent = 'Updates werden geprüft …';
    panel.append(heading, message);

    const overlay = document.createElement('div');
    overlay.className = 'desktop-update-overlay';
    document.body.append(panel, overlay);
    const holdPage = pageHold(panel, overlay);

    function setBlocking(blocking) {
      overlay.hidden = !blocking;
      panel.classList.toggle('desktop-update-busy', blocking);
      const root = pageRoot();
      if (root && blocking) root.setAttribute('inert', '');
      else if (root) root.removeAttribute('inert');
      holdPage(blocking);
    }

    function show(status) {
      const version = String(status.version ?? '');
      heading.textContent = `Velquaris ${version} · ${platformLabel(status.platform)}`;
      if (versionLine) versionLine.textContent = `v${version}`;
      message.textContent = String(status.message ?? '');
      message.append(...percentSuffix(status.downloaded, status.total));
      const blocking = BLOCKING.has(status.phase);
      setBlocking(blocking);
      panel.hidden = HIDDEN.has(status.phase);
      return blocking || (status.phase === 'manual' && status.message === CHOICE_MESSAGE);
    }

    function unavailable() {
      if (versionLine) versionLine.textContent = 'Version nicht verfügbar';
      message.textContent = 'Updatestatus nicht verfügbar. Keine Installation ausgeführt.';
      panel.hidden = false;
      setBlocking(false);
    }

    function poll() {
      Promise.resolve()
        .then(() => shell.invoke('desktop_status', {}))
        .then((status) => {
          if (!status || typeof status !== 'object') throw new Error('no status');
          return show(status);
        })
        .then(
          (again) => { if (again) setTimeout(poll, POLL_MS); },
          () => unavailable(),
        );
    }

    poll();
  }

  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start, { once: true });
})();
