// The guided tour's pure rules: who the tour belongs to (the binding), the
// checked tour record from the connector, when it may be offered, the write
// bodies, which write replies confirm what was asked, and where the tour's
// card goes next to the area it marks. No page access: the controller in
// tutorial-ui.mjs feeds the rectangles in.

export const TUTORIAL_FOCUS_BAND = 120;
export const TUTORIAL_MIN_CARD_HEIGHT = 240;

const STATUSES = Object.freeze(['new', 'deferred', 'completed']);
const ACTIONS = Object.freeze(['defer', 'complete']);
const EDGE = 12; // distance of the card from every viewport edge

const fail = (code) => { throw new Error(code); };
const isRecordObject = (value) => Boolean(value) && typeof value === 'object' && !Array.isArray(value);
const bindingPart = (value) => (typeof value === 'string' && value !== '') || Number.isSafeInteger(value);
const count = (value) => Number.isSafeInteger(value) && value >= 0;

/**
 * The user context the tour state belongs to: user, practice, licence and the
 * session confirmation counter, as one compact JSON text; null while any is
 * unknown. A new binding is a new context for the controller.
 */
export function tutorialBinding(bridge) {
  const actor = bridge && bridge.actor;
  const identity = bridge && bridge.identity;
  if (!actor || !identity) return null;
  const parts = [actor.userId, actor.groupId, identity.licenseId, identity.epoch];
  return parts.every(bindingPart) ? JSON.stringify(parts) : null;
}

/** The checked tour record: exactly its five fields; anything else throws "tutorial_response_invalid". */
export function readTutorial(reply) {
  if (!isRecordObject(reply)) fail('tutorial_response_invalid');
  const { version, tourVersion, status, deferredUntil, offer } = reply;
  if (!count(version) || tourVersion !== 1 || !STATUSES.includes(status)
    || !(deferredUntil === null || count(deferredUntil)) || typeof offer !== 'boolean') {
    fail('tutorial_response_invalid');
  }
  return Object.freeze({ version, tourVersion, status, deferredUntil, offer });
}

/** True when the record asks for the tour, it is not done, and any deferral has run out by `now`. */
export function shouldOfferTutorial(record, now = Date.now()) {
  return Boolean(record) && record.offer === true && record.status !== 'completed'
    && (record.deferredUntil === null || record.deferredUntil === undefined || record.deferredUntil <= now);
}

/**
 * The write body for "defer" or "complete", or null when there is nothing to
 * write (no record, or the tour is already completed: a repeat tour never
 * touches the stored completion).
 */
export function tutorialAction(record, action) {
  if (!record || record.status === 'completed') return null;
  if (!ACTIONS.includes(action)) fail('tutorial_action_invalid');
  const { version } = readTutorial(record);
  return { version, action };
}

/**
 * The reply to a write, accepted only when it confirms what was asked and
 * moves nothing backwards; otherwise throws the reason.
 */
export function acceptTutorial(previous, reply, action) {
  const next = readTutorial(reply);
  if (previous && next.version < previous.version) fail('tutorial_version_stale');
  if (previous && previous.status === 'completed' && next.status !== 'completed') fail('tutorial_completed_regression');
  if (action === 'complete' && next.status !== 'completed') fail('tutorial_completion_unconfirmed');
  if (action === 'defer' && next.status !== 'deferred' && next.status !== 'completed') fail('tutorial_deferral_unconfirmed');
  return next;
}

const clamp = (value, room, size) => Math.min(Math.max(value, EDGE), room - size - EDGE);

// Apart by at least the gap along one axis.
function separated(box, rect, gap) {
  return box.left >= rect.right + gap || box.right <= rect.left - gap
    || box.top >= rect.bottom + gap || box.bottom <= rect.top - gap;
}

/**
 * Where the card of the given size goes beside the target: right, left, below,
 * above the target, then beside or below each obstacle (the side menu and its
 * marked entries); the first spot inside the viewport that keeps the gap to
 * the target and every obstacle wins. null when none does.
 */
export function tutorialPlacement(target, card, viewport, gap = 16, obstacles = []) {
  const { width, height } = card;
  if (width > viewport.width - 2 * EDGE || height > viewport.height - 2 * EDGE) return null;
  const x = (value) => clamp(value, viewport.width, width);
  const y = (value) => clamp(value, viewport.height, height);
  const candidates = [
    [target.right + gap, y(target.top)],
    [target.left - gap - width, y(target.top)],
    [x(target.left), target.bottom + gap],
    [x(target.left), target.top - gap - height],
  ];
  for (const obstacle of obstacles) {
    candidates.push(
      [obstacle.right + gap, y(target.bottom + gap)],
      [obstacle.right + gap, y(target.top)],
      [x(target.left), obstacle.bottom + gap],
    );
  }
  for (const [left, top] of candidates) {
    const box = { left, top, right: left + width, bottom: top + height };
    if (left < EDGE || top < EDGE || box.right > viewport.width - EDGE || box.bottom > viewport.height - EDGE) continue;
    if (!separated(box, target, gap) || !obstacles.every((obstacle) => separated(box, obstacle, gap))) continue;
    return { left, top };
  }
  return null;
}

const band = (target) => (target.bottom - target.top > TUTORIAL_FOCUS_BAND
  ? { left: target.left, top: target.top, right: target.right, bottom: target.top + TUTORIAL_FOCUS_BAND }
  : target);

/** The placement for the whole target, else for its top band when it is tall; names the target used. */
export function tutorialFocus(target, card, viewport, gap = 16, obstacles = []) {
  const whole = tutorialPlacement(target, card, viewport, gap, obstacles);
  if (whole) return { ...whole, target };
  if (target.bottom - target.top <= TUTORIAL_FOCUS_BAND) return null;
  const top = band(target);
  const placed = tutorialPlacement(top, card, viewport, gap, obstacles);
  return placed ? { ...placed, target: top } : null;
}

/**
 * tutorialFocus, and when that finds no room, a shortened card (never below
 * TUTORIAL_MIN_CARD_HEIGHT) above or below the target's top band; such a
 * result carries the card's maximum height.
 */
export function tutorialFocusCompact(target, card, viewport, gap = 16, obstacles = []) {
  const focus = tutorialFocus(target, card, viewport, gap, obstacles);
  if (focus) return focus;
  const used = band(target);
  const room = Math.floor(Math.max(viewport.height - EDGE - used.bottom - gap, used.top - gap - EDGE));
  const maxHeight = Math.min(room, card.height);
  if (maxHeight < TUTORIAL_MIN_CARD_HEIGHT) return null;
  const placed = tutorialPlacement(used, { width: card.width, height: maxHeight }, viewport, gap, obstacles);
  return placed ? { ...placed, target: used, maxHeight } : null;
}
