// Small readers of computed layout for page tests, and a poll from Node.
import { eventually, WAIT_MS } from './browser.mjs';

/** Computed values of the given properties for the first element matching selector. */
export function computed(page, selector, properties, pseudo = null) {
  return page.evaluate(([s, props, p]) => {
    const element = document.querySelector(s);
    if (!element) throw new Error(`no element ${s}`);
    const style = getComputedStyle(element, p);
    return Object.fromEntries(props.map((prop) => [prop, style.getPropertyValue(prop).trim()]));
  }, [selector, properties, pseudo]);
}

/** The bounding box of the first element matching selector, rounded to 0.1px. */
export function box(page, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element) throw new Error(`no element ${s}`);
    const r = element.getBoundingClientRect();
    const round = (v) => Math.round(v * 10) / 10;
    return { x: round(r.x), y: round(r.y), width: round(r.width), height: round(r.height) };
  }, selector);
}

/** A custom property's value on the root, trimmed. */
export function rootToken(page, name) {
  return page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
}

/**
 * The pixel value a length token resolves to on the root (through a probe
 * element), rounded to 0.1px: layout works in 1/64px steps.
 */
export function tokenPx(page, name) {
  return page.evaluate((n) => {
    const probe = document.createElement('div');
    probe.style.cssText = `position:absolute;visibility:hidden;height:var(${n})`;
    document.body.append(probe);
    const px = probe.getBoundingClientRect().height;
    probe.remove();
    return Math.round(px * 10) / 10;
  }, name);
}

/** The computed colour a colour token resolves to (as rgb(...)), through a probe element. */
export function tokenColor(page, name) {
  return page.evaluate((n) => {
    const probe = document.body.appendChild(document.createElement('i'));
    probe.style.color = `var(${n})`;
    const color = getComputedStyle(probe).color;
    probe.remove();
    return color;
  }, name);
}

/**
 * Polls `fn` in the page from Node until it answers truthy: a page with a
 * fake clock runs no timers of its own for waitForFunction to rely on. It
 * waits as long as the harness's own waits, as a loaded machine is slow.
 */
export function until(page, fn, arg, timeout = WAIT_MS) {
  return eventually(() => page.evaluate(fn, arg), String(fn), timeout);
}

/**
 * Sets the viewport and waits until the page has laid itself out at it: the
 * window has the new width, then two animation frames pass. The resize event
 * runs in the first frame's rendering steps, before its frame callbacks, so a
 * layout a page queues for the next frame from that event (or from a resize
 * observer) has run by the end of the second. setViewportSize itself resolves
 * before the page has seen the new size, which a loaded machine shows.
 */
export async function resizeTo(page, size) {
  await page.setViewportSize(size);
  await page.waitForFunction((w) => window.innerWidth === w, size.width);
  await frames(page);
}

/** Waits two animation frames of the page: what an input or a resize set off for the next frame has run. */
export function frames(page) {
  return page.evaluate(() => new Promise((done) => { requestAnimationFrame(() => requestAnimationFrame(() => done())); }));
}

/**
 * Shows a dashboard view as its navigation button would, once the page
 * takes it: the sign-in check has ended and the view is the active one
 * (showView refuses a view that the practice context does not offer yet).
 */
export function showView(page, name) {
  return page.waitForFunction((view) => {
    if (document.body.classList.contains('auth-checking')) return false;
    if (window.showView(view) === false) return false;
    return document.getElementById(`${view}-view`)?.classList.contains('active-view') === true;
  }, name);
}
