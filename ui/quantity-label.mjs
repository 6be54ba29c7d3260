/*
 * German count labels: "1 SMS-Teil", "2 SMS-Teile", "0 SMS-Teile". Only
 * exactly one takes the singular.
 */
export function quantityLabel(count, singular, plural, format = (value) => String(value)) {
  return `${format(count)} ${count === 1 || count === 1n ? singular : plural}`;
}
