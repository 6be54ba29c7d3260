// Connector replies of the overview cockpit for tests: a practice with
// messages in the last 30 days, generated at 09:30 UTC on 14 December 2026.
export function statistics(over = {}, generatedAt = '2026-12-14T09:30:00Z') {
  const days = ['2026-12-08', '2026-12-09', '2026-12-10', '2026-12-11', '2026-12-12', '2026-12-13', '2026-12-14'];
  return {
    schemaVersion: 1, complete: true, generatedAt, mode: 'production',
    period: { days: 30, timeZone: 'Europe/Berlin', from: '2026-11-14T09:30:00Z', to: generatedAt },
    sms: { accepted: 148, delivered: 131, failed: 4, pending: 6, unknown: 2, notSent: 5, final: 135, segments: 171,
      reportCheckedAt: '2026-12-14T09:20:00Z', rate: 131 / 135 },
    email: { accepted: 37, rejected: 1, unknown: 0 },
    daily: days.map((date, i) => ({ date, sms: i * 3, email: i })),
    ...over,
  };
}

export const outlookDay = (date, sms, smsParts, email = 0) => ({ date, sms, smsParts, email });

export function outlook(days, over = {}) {
  return { available: true, schemaVersion: 1, days, undeliverable: { recipient: 0, consent: 0, other: 0 }, ...over };
}

export const wallet = (over = {}) => ({ balanceMicroEuro: '18450000', mode: 'production', paymentBlocked: false, settings: { enabled: true }, ...over });
