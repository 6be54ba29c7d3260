/*
 * Where the role chooser opens next to its chip: above when there is room,
 * else below, always 10 px inside the viewport, with the pointer at the
 * chip's centre but never closer than 18 px to the popover's corners.
 */
const clamp = (value, low, high) => Math.max(low, Math.min(value, high));

export function chartPopoverPosition(chip, popover, viewport) {
  const width = Math.min(popover.width, viewport.width - 20);
  const left = Math.max(10, Math.min(chip.right - width, viewport.width - width - 10));
  const aboveTop = chip.top - 12 - popover.height;
  const side = aboveTop >= 10 ? 'above' : 'below';
  const top = clamp(side === 'above' ? aboveTop : chip.bottom + 12, 10, viewport.height - popover.height - 10);
  const tail = clamp(chip.left + chip.width / 2 - left, 18, width - 18);
  return { left, top, tail, side };
}
