/*
 * KELVODialog: the pages' one modal dialog service. At most one of its
 * dialogs is open; a request while one is open is answered at once as not
 * approved (no queue, no replacement), so two features can never stack
 * questions on top of each other. Every dialog is built anew, opened as a
 * native modal, and removed when it ends; the focus goes back to where it
 * was. Callers check their own context after the promise resolves.
 *
 * Classic script: loads after icons.js (the close button uses heroicon) and
 * before app.js and every feature script.
 */
(() => {
  'use strict';

  const TONES = new Set(['neutral', 'info', 'ready', 'warning', 'error']);
  const RESULT_STATES = new Set(['success', 'warning', 'error']);
  const RESULT_MARKS = Object.freeze({
    success: 'M15 27l7 7 15-16',
    warning: 'M26 14v15M26 37v1',
    error: 'M18 18l16 16M34 18L18 34',
  });
  // Kept on one line in summary rows: "BSNR" and a practice site number, on
  // word boundaries, with any of the blanks a pasted number brings; and a
  // percentage with its blank ("19 %"), which a narrow label column would
  // otherwise break before the sign.
  const KEPT = /\bBSNR[ \t\u00A0\u202F]+\d+\b|\b\d+(?:,\d+)?[ \u00A0\u202F]%/gi;
  const SVG = 'http://www.w3.org/2000/svg';

  // The close action of the open dialog; null while none is open.
  let activeClose = null;

  const hasText = (value) => typeof value === 'string' && value.trim() !== '';
  const textOf = (value) => (value === undefined || value === null ? '' : String(value));

  // A class and a text over the page's element builder (icons.js runs first).
  const element = (tag, className, text) => window.KELVOUI.element(tag, { class: className || null, text });

  function closeIcon() {
    if (typeof window.heroicon === 'function') return window.heroicon('action:close');
    return document.createTextNode('×');
  }

  /** Text with every "BSNR <number>" and every percentage in a span of its own; the text stays as given. */
  function withKeptUnits(value) {
    const fragment = document.createDocumentFragment();
    const text = textOf(value);
    let last = 0;
    for (const match of text.matchAll(KEPT)) {
      if (match.index > last) fragment.append(text.slice(last, match.index));
      fragment.append(element('span', /^BSNR/i.test(match[0]) ? 'ui-bsnr' : 'ui-nowrap', match[0]));
      last = match.index + match[0].length;
    }
    if (last < text.length) fragment.append(text.slice(last));
    return fragment;
  }

  /** A radio choice list, returned at once; the caller places its element. */
  function choiceList({ name, label, options = [], value = null, onChange } = {}) {
    const fieldset = element('fieldset', 'ui-choice-list');
    fieldset.append(element('legend', '', textOf(label)));
    const list = element('div', 'ui-choice-options');
    const initial = value === null || value === undefined ? null : String(value);
    for (const option of options) {
      const row = element('label', 'ui-choice-option');
      const radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = textOf(name);
      radio.value = textOf(option.value);
      radio.checked = initial !== null && radio.value === initial;
      const copy = element('span', 'ui-choice-copy');
      const caption = element('span', 'ui-choice-label');
      caption.append(element('span', '', textOf(option.label)));
      if (option.badge && hasText(option.badge.text)) {
        const badge = element('span', 'ui-status', option.badge.text);
        badge.dataset.tone = TONES.has(option.badge.tone) ? option.badge.tone : 'neutral';
        caption.append(badge);
      }
      copy.append(caption);
      const bsnr = textOf(option.bsnr).trim();
      if (bsnr) copy.append(element('span', 'ui-bsnr ui-supporting', `BSNR\u00A0${bsnr}`));
      row.append(radio, copy);
      list.append(row);
    }
    fieldset.append(list);
    if (typeof onChange === 'function') {
      fieldset.addEventListener('change', (event) => {
        if (event.target instanceof HTMLInputElement && event.target.type === 'radio') onChange(event.target.value);
      });
    }
    return {
      element: fieldset,
      get value() {
        const checked = [...fieldset.querySelectorAll('input[type=radio]')].find((radio) => radio.checked);
        return checked ? checked.value : '';
      },
    };
  }

  function summary(rows) {
    const list = element('dl', 'qz-dialog-summary');
    for (const row of rows) {
      const line = element('div', row && row.total ? 'qz-dialog-total' : '');
      const label = element('dt');
      label.append(withKeptUnits(row && row.label));
      const value = element('dd');
      value.append(withKeptUnits(row && row.value));
      line.append(label, value);
      list.append(line);
    }
    return list;
  }

  function resultIcon(state) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 52 52');
    const circle = document.createElementNS(SVG, 'circle');
    circle.setAttribute('class', 'qz-dialog-result-circle');
    circle.setAttribute('cx', '26');
    circle.setAttribute('cy', '26');
    circle.setAttribute('r', '24');
    const mark = document.createElementNS(SVG, 'path');
    mark.setAttribute('class', 'qz-dialog-result-mark');
    mark.setAttribute('d', RESULT_MARKS[state]);
    svg.append(circle, mark);
    return svg;
  }

  const DEFAULTS = Object.freeze({
    confirm: Object.freeze({ title: 'Bitte bestätigen', confirmLabel: 'Bestätigen' }),
    choose: Object.freeze({ title: 'Bitte bestätigen', confirmLabel: 'Bestätigen' }),
    alert: Object.freeze({ title: 'Velquaris · Hinweis', confirmLabel: 'Verstanden' }),
  });

  function normalize(options) {
    if (typeof options === 'string') return { message: options };
    return options && typeof options === 'object' ? options : {};
  }

  // The title row: the mark, "Velquaris", the title and the close button.
  function dialogHeader(options, defaults) {
    const header = element('div', 'qz-dialog-header');
    const mark = document.createElement('img');
    mark.src = './app-mark.svg';
    mark.alt = '';
    const titles = element('div');
    const heading = element('h2', '', hasText(options.title) ? options.title : defaults.title);
    heading.id = 'qz-dialog-title';
    titles.append(element('span', 'qz-dialog-brand', 'Velquaris'), heading);
    const closeButton = element('button', 'qz-dialog-close');
    closeButton.type = 'button';
    closeButton.setAttribute('aria-label', 'Dialog schließen');
    closeButton.append(closeIcon());
    header.append(mark, titles, closeButton);
    return { header, heading, closeButton };
  }

  // "Abbrechen" (not for an alert) and the confirming button.
  function dialogActions(kind, options, defaults) {
    const actions = element('div', 'qz-dialog-actions');
    const cancelButton = kind === 'alert' ? null : element('button', 'qz-dialog-secondary', 'Abbrechen');
    const approveButton = element('button', 'qz-dialog-primary',
      hasText(options.confirmLabel) ? options.confirmLabel : defaults.confirmLabel);
    approveButton.type = 'button';
    if (cancelButton) {
      cancelButton.type = 'button';
      actions.append(cancelButton);
    }
    actions.append(approveButton);
    return { actions, cancelButton, approveButton };
  }

  // The choice groups of a `choose` dialog. `refresh` shows the groups the
  // current values make visible, enables the confirming button only for a
  // confirmable choice, and answers the values.
  function dialogChoices(options, approveButton) {
    const lists = [];
    const refresh = () => {
      const values = {};
      for (const { group, list } of lists) values[group.name] = list.value;
      for (const { group, list } of lists) {
        // A hidden group keeps its checked radio, so its value stays in the record.
        const visible = typeof group.visible === 'function' ? Boolean(group.visible(values)) : true;
        list.element.hidden = !visible;
        list.element.disabled = !visible;
      }
      approveButton.disabled = !options.canConfirm(values);
      return values;
    };
    const choices = element('div', 'qz-dialog-choices');
    for (const group of options.groups) {
      const list = choiceList({ ...group, onChange: () => refresh() });
      lists.push({ group, list });
      choices.append(list.element);
    }
    return { choices, lists, refresh };
  }

  // Badge, message, summary rows, detail, note and (for `choose`) the error.
  function dialogContent(options, choose) {
    const content = element('div', 'qz-dialog-content');
    content.id = 'qz-dialog-description';
    if (hasText(options.badge)) {
      const badge = element('p', 'ui-status', options.badge);
      badge.dataset.tone = 'ready';
      content.append(badge);
    }
    let message = null;
    if (hasText(options.message)) {
      message = element('p', 'qz-dialog-message', options.message);
      message.id = 'qz-dialog-message';
      content.append(message);
    }
    if (Array.isArray(options.rows) && options.rows.length) content.append(summary(options.rows));
    if (hasText(options.detail)) content.append(element('p', 'qz-dialog-detail', options.detail));
    if (hasText(options.note)) content.append(element('p', 'qz-dialog-note', options.note));
    let error = null;
    if (choose && hasText(options.errorMessage)) {
      error = element('p', 'ui-notice', options.errorMessage);
      error.dataset.tone = 'error';
      error.id = 'qz-dialog-error';
      content.append(error);
    }
    return { content, message, error };
  }

  // A confirmed progress dialog: busy (no way out) until the caller reports
  // the result once; then "Fertig" and every other way out just close it.
  // `state` holds {finished, busy, endValue}; `finish` and `dismiss` end it.
  function startProgress(options, view, state, { finish, dismiss }) {
    const { dialog, content, heading, closeButton, cancelButton, approveButton } = view;
    state.busy = true;
    activeClose = () => {};
    const block = element('div', 'qz-dialog-progress');
    block.setAttribute('role', 'status');
    block.setAttribute('aria-live', 'polite');
    block.dataset.state = 'busy';
    const icon = element('span', 'qz-dialog-progress-icon');
    icon.setAttribute('aria-hidden', 'true');
    const busyLine = element('p', 'qz-dialog-progress-title',
      hasText(options.progressLabel) ? options.progressLabel : 'Wird ausgeführt …');
    const resultText = element('p', 'qz-dialog-progress-text');
    resultText.hidden = true;
    block.append(icon, busyLine, resultText);
    content.replaceChildren(block);
    cancelButton?.remove();
    closeButton.hidden = true;
    approveButton.disabled = true;
    approveButton.textContent = 'Bitte warten …';
    if (hasText(options.progressTitle)) heading.textContent = options.progressTitle;
    dialog.setAttribute('aria-busy', 'true');
    dialog.tabIndex = -1;
    dialog.focus();

    let reported = false;
    return Object.freeze({
      done({ tone = 'success', title, message: text } = {}) {
        if (state.finished || reported) return;
        reported = true;
        const shown = RESULT_STATES.has(tone) ? tone : 'warning';
        block.dataset.state = shown;
        icon.replaceChildren(resultIcon(shown));
        if (hasText(title)) heading.textContent = title;
        busyLine.hidden = true;
        resultText.textContent = textOf(text);
        resultText.hidden = !hasText(text);
        dialog.removeAttribute('aria-busy');
        closeButton.hidden = false;
        approveButton.disabled = false;
        approveButton.textContent = 'Fertig';
        state.busy = false;
        // The promise already holds the controller; every way out now just closes.
        state.endValue = true;
        activeClose = dismiss;
        approveButton.focus();
      },
      close() {
        finish(true);
      },
    });
  }

  // Where the focus starts: an alert's button, a choice's checked (or first
  // visible) radio, and for a fresh confirmation "Abbrechen", so that Enter
  // does nothing by accident.
  function focusTarget(kind, lists, { approveButton, cancelButton }) {
    if (kind === 'alert') return approveButton;
    if (kind !== 'choose') return cancelButton;
    const visibleRadios = lists.filter(({ list }) => !list.element.hidden)
      .flatMap(({ list }) => [...list.element.querySelectorAll('input[type=radio]')]);
    const target = visibleRadios.find((radio) => radio.checked) ?? visibleRadios[0] ?? cancelButton;
    target.autofocus = true;
    return target;
  }

  function open(kind, rawOptions) {
    const options = normalize(rawOptions);
    const choose = kind === 'choose';
    const dismissal = choose ? null : false;
    if (choose && (!Array.isArray(options.groups) || typeof options.canConfirm !== 'function')) {
      return Promise.reject(new TypeError('KELVODialog.choose needs groups and canConfirm'));
    }
    // One dialog at a time: a second request is refused, the open one stays as it is.
    if (activeClose) return Promise.resolve(dismissal);

    return new Promise((resolve) => {
      const defaults = DEFAULTS[kind];
      const previousFocus = document.activeElement;
      const state = { finished: false, busy: false, endValue: dismissal };

      const dialog = element('dialog', choose ? 'qz-dialog qz-dialog--choose' : 'qz-dialog');
      // A feature may mark its dialogs with a class of its own for its styles.
      if (hasText(options.className)) dialog.classList.add(...options.className.trim().split(/\s+/));
      dialog.setAttribute('aria-labelledby', 'qz-dialog-title');
      const { header, heading, closeButton } = dialogHeader(options, defaults);
      const { actions, cancelButton, approveButton } = dialogActions(kind, options, defaults);
      const picked = choose ? dialogChoices(options, approveButton) : { lists: [], refresh: () => true };
      const { content, message, error } = dialogContent(options, choose);
      dialog.append(...[header, picked.choices, content, actions].filter(Boolean));
      if (choose) {
        const described = [message, error].filter(Boolean).map((node) => node.id).join(' ');
        if (described) dialog.setAttribute('aria-describedby', described);
        picked.refresh();
      } else {
        dialog.setAttribute('aria-describedby', 'qz-dialog-description');
      }

      const finish = (value) => {
        if (state.finished) return;
        state.finished = true;
        activeClose = null;
        if (dialog.open) dialog.close();
        dialog.remove();
        if (previousFocus instanceof HTMLElement && previousFocus.isConnected && !previousFocus.disabled) previousFocus.focus();
        resolve(value);
      };
      const dismiss = () => finish(state.endValue);
      const view = { dialog, content, heading, closeButton, cancelButton, approveButton };

      const approve = () => {
        if (state.busy || state.finished) return;
        if (state.endValue === true) {
          finish(true);
          return;
        }
        const result = picked.refresh();
        if (approveButton.disabled) return;
        if (kind === 'confirm' && options.progress) {
          resolve(startProgress(options, view, state, { finish, dismiss }));
          return;
        }
        finish(result);
      };

      activeClose = dismiss;
      cancelButton?.addEventListener('click', dismiss);
      closeButton.addEventListener('click', () => { if (!state.busy) dismiss(); });
      approveButton.addEventListener('click', approve);
      dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        if (!state.busy) dismiss();
      });
      // A close() from outside (a caller taking away a stale dialog) is a dismissal.
      dialog.addEventListener('close', dismiss);

      const target = focusTarget(kind, picked.lists, { approveButton, cancelButton });
      document.body.append(dialog);
      try {
        dialog.showModal();
        target.focus();
      } catch {
        dismiss();
      }
    });
  }

  function saved(options) {
    try {
      return open('alert', { title: 'Änderungen gespeichert', badge: 'Gespeichert', confirmLabel: 'Fertig', ...normalize(options) })
        .catch(() => false);
    } catch {
      return Promise.resolve(false);
    }
  }

  // The wheel under an open modal dialog of these classes (the service's own
  // and the feature dialogs built on them) scrolls only what lies inside that
  // dialog: what can still move under the pointer, and then the dialog's
  // body. Anything else (the backdrop, a dialog at its end) would hand the
  // turn on to the page behind, which the modal covers. Other modals (the
  // guided tour, which follows the page's scrolling) and popovers keep the
  // engine's behaviour.
  const scrolls = (node, axis) => {
    const style = getComputedStyle(node);
    return axis === 'y'
      ? /(auto|scroll)/.test(style.overflowY) && node.scrollHeight > node.clientHeight + 1
      : /(auto|scroll)/.test(style.overflowX) && node.scrollWidth > node.clientWidth + 1;
  };
  const scrollsFurther = (node, deltaX, deltaY) => {
    if (deltaY !== 0 && scrolls(node, 'y')) {
      if (deltaY < 0 ? node.scrollTop > 0 : node.scrollTop + node.clientHeight < node.scrollHeight - 1) return true;
    }
    if (deltaX !== 0 && scrolls(node, 'x')) {
      if (deltaX < 0 ? node.scrollLeft > 0 : node.scrollLeft + node.clientWidth < node.scrollWidth - 1) return true;
    }
    return false;
  };
  // A part that scrolls and keeps its own turns (the chooser's choices): at
  // its end the turn goes nowhere.
  const keepsTurn = (node, deltaX, deltaY) => {
    const style = getComputedStyle(node);
    return (deltaY !== 0 && style.overscrollBehaviorY !== 'auto' && scrolls(node, 'y'))
      || (deltaX !== 0 && style.overscrollBehaviorX !== 'auto' && scrolls(node, 'x'));
  };
  // A turn in pixels, whatever unit the engine gave it in.
  const LINE_PX = 40;
  const inPixels = (delta, mode, extent) => {
    if (mode === WheelEvent.DOM_DELTA_LINE) return delta * LINE_PX;
    if (mode === WheelEvent.DOM_DELTA_PAGE) return delta * extent;
    return delta;
  };
  function onWheel(event) {
    const modal = [...document.querySelectorAll('dialog[open]')].filter((d) => d.matches(':modal')).at(-1);
    if (!modal || !modal.classList.contains('qz-dialog')) return;
    // A turn over the backdrop is aimed at the dialog element itself, but the
    // engine scrolls what lies under the pointer: the page. Only a turn
    // inside the dialog's own box may scroll something of it.
    const box = modal.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX < box.right && event.clientY >= box.top && event.clientY < box.bottom;
    const { deltaX, deltaY } = event;
    if (inside && event.target instanceof Element && modal.contains(event.target)) {
      for (let node = event.target; node && node !== modal.parentElement; node = node.parentElement) {
        // The engine scrolls it, and hands what it cannot take on to the parts around it.
        if (scrollsFurther(node, deltaX, deltaY)) return;
        if (node !== modal && keepsTurn(node, deltaX, deltaY)) {
          event.preventDefault();
          return;
        }
      }
      // Nothing under the pointer can move (the header, the status line,
      // the buttons): the dialog's body takes the turn.
      const body = [modal.querySelector(':scope > .qz-dialog-content'), modal]
        .find((node) => node && scrollsFurther(node, deltaX, deltaY));
      if (body) {
        body.scrollBy({ left: inPixels(deltaX, event.deltaMode, body.clientWidth),
          top: inPixels(deltaY, event.deltaMode, body.clientHeight) });
      }
    }
    event.preventDefault();
  }
  // The page holds this wheel listener only while a dialog of these classes
  // is in the document (they are appended to the body and removed when they
  // end), so the page's own scrolling stays the engine's at other times.
  const host = document.body ?? document.documentElement;
  let guarding = false;
  const guardWheel = () => {
    const wanted = host.querySelector(':scope > dialog.qz-dialog') !== null;
    if (wanted === guarding) return;
    guarding = wanted;
    if (wanted) document.addEventListener('wheel', onWheel, { capture: true, passive: false });
    else document.removeEventListener('wheel', onWheel, { capture: true });
  };
  guardWheel();
  new MutationObserver(guardWheel).observe(host, { childList: true });

  window.KELVODialog = Object.freeze({
    confirm: (options) => open('confirm', options),
    alert: (options) => open('alert', options),
    saved,
    choose: (options) => open('choose', options),
    choiceList,
    cancelAll() {
      if (activeClose) activeClose();
    },
  });
})();
