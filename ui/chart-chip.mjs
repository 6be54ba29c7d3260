/*
 * The role chip of the chart documentation: its text, its colours and its
 * title. The role's colour comes from the connector; the text colour is
 * chosen for a contrast of at least 4.5 (WCAG AA) against it.
 */
const GREY = '#E8EDF0';
const DARK = '#102B37';

function luminance(hex) {
  const channels = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
}

/** The contrast ratio of two "#RRGGBB" colours. */
export function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((m, n) => n - m);
  return (x + 0.05) / (y + 0.05);
}

const label = (item) => (item && typeof item.shortCode === 'string' && item.shortCode.trim() ? item.shortCode.trim() : item?.name ?? '');

export function chartChip(role, site) {
  const background = role && typeof role.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(role.color) ? role.color : GREY;
  let foreground = '#000000';
  if (contrast('#FFFFFF', background) >= 4.5) foreground = '#FFFFFF';
  else if (contrast(DARK, background) >= 4.5) foreground = DARK;
  if (!role || !site) {
    return { text: 'Arzt/Praxis wählen', background, foreground, title: 'Arztrolle und Praxis für den Akteneintrag auswählen' };
  }
  const colour = typeof role.colorName === 'string' && role.colorName.trim() ? ` · ${role.colorName.trim()}` : '';
  return {
    text: `${label(role)}/${label(site)}`, background, foreground,
    title: `${role.name} / ${site.name}${colour} · Auswahl ändern`,
  };
}
