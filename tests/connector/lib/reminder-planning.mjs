// Reminder planning data of the test connector: the appointment-type
// assignment document (practice-wide, or narrowed to the signed-in site)
// and the cost forecast over the last twelve completed calendar months.
// The forecast is one generator for any rule list, so two reminders with the
// same text always count exactly twice one reminder, as a real connector's do.

const OTHER_GROUP = Object.freeze({
  id: 'praxis_am_see', name: 'Praxis am See', sites: [{ id: 'see', name: 'Praxis am See', bsnr: '987654300' }],
});
const OTHER = '__other';
const OTHER_SITE = '__other_site';

const siteOf = (practice, id) => practice.sites?.find((s) => s.id === id);
const ownGroup = (practice, id) => practice.groups?.find((g) => g.id === id);
const sitesOf = (practice, group) => (group?.site_ids ?? []).map((id) => siteOf(practice, id)).filter(Boolean)
  .map(({ id, name, bsnr }) => ({ id, name, bsnr }));

/** The first document of a practice group: a few types assigned, one owned by the neighbouring practice. */
export function sampleAssignments(groupId, practice, types) {
  const sites = ownGroup(practice, groupId)?.site_ids ?? [];
  const [first, second = first] = sites;
  const ids = types.map((t) => t.id);
  const assignments = [];
  if (first) {
    for (const id of ids.slice(0, 2)) assignments.push({ typeId: id, groupId, siteId: first });
    if (ids[3]) assignments.push({ typeId: ids[3], groupId, siteId: second });
  }
  if (ids[5]) assignments.push({ typeId: ids[5], groupId: OTHER_GROUP.id, siteId: 'see' });
  return {
    version: 1, groupId, licenseId: practice.licenseId ?? 'KELVO-DEV-0001', types: structuredClone(types),
    otherGroups: [structuredClone(OTHER_GROUP)], assignments,
    freeTextDefault: first ? { groupId, siteId: first } : null,
  };
}

/** What a read answers: practice-wide, or for a signed-in site only that site plus "__other". */
export function assignmentView(doc, session, practice, variant) {
  const group = ownGroup(practice, doc.groupId);
  const billing = group?.billing_site_id ?? null;
  const view = {
    groupId: doc.groupId, licenseId: doc.licenseId, version: doc.version, singleGroupFallback: false,
    types: structuredClone(doc.types), groups: [], assignments: structuredClone(doc.assignments),
    freeTextDefault: structuredClone(doc.freeTextDefault), canEdit: true, defaultSiteId: billing,
    groupName: group?.name ?? doc.groupId, mappingValid: variant !== 'mappingInvalid',
  };
  const ownSites = sitesOf(practice, group);
  if (variant === 'staleType' && ownSites[0]) view.assignments.push({ typeId: 'geloescht_7', groupId: doc.groupId, siteId: ownSites[0].id });
  const free = doc.types.find((t) => !doc.assignments.some((a) => a.typeId === t.id));
  if (variant === 'foreignSite' && free) view.assignments.push({ typeId: free.id, groupId: doc.groupId, siteId: 'alte_filiale' });
  if (variant === 'duplicateTypes' && view.types[0]) view.types.push({ ...view.types[0] });

  const siteId = session.siteId ?? null;
  if (!siteId) {
    view.groups = [{ id: doc.groupId, name: view.groupName, sites: ownSites }, ...structuredClone(doc.otherGroups)];
    return view;
  }
  const site = ownSites.find((s) => s.id === siteId);
  view.canEdit = siteOf(practice, siteId)?.canEdit !== false;
  view.defaultSiteId = billing === siteId ? siteId : null;
  const mine = (entry) => entry.groupId === doc.groupId && entry.siteId === siteId;
  const narrow = (entry) => (mine(entry) ? entry : { ...entry, groupId: OTHER, siteId: OTHER_SITE });
  view.assignments = view.assignments.map(narrow);
  view.freeTextDefault = view.freeTextDefault && narrow(view.freeTextDefault);
  view.groups = [{ id: doc.groupId, name: view.groupName, sites: variant === 'twoSites' ? ownSites : (site ? [site] : []) }];
  if ([...view.assignments, view.freeTextDefault].some((e) => e && e.groupId === OTHER)) {
    view.groups.push({ id: OTHER, name: 'Andere Praxis', sites: [{ id: OTHER_SITE, name: 'Andere Betriebsstätte', bsnr: '' }] });
  }
  return view;
}

const refuse = (error, status = 400) => ({ error, status });

/** A save: the own group's (or own site's) assignments replaced by the body's; anything owned elsewhere stays. */
export function saveAssignments(doc, body, session, practice) {
  const siteId = session.siteId ?? null;
  if (siteId && siteOf(practice, siteId)?.canEdit === false) return refuse('appointment_assignment_read_only', 403);
  const { assignments, freeTextDefault } = body ?? {};
  if (!Array.isArray(assignments) || assignments.length > 10000 || !(freeTextDefault === null || typeof freeTextDefault === 'string')) {
    return refuse('appointment_assignment_input_invalid');
  }
  const ownSites = new Set(ownGroup(practice, doc.groupId)?.site_ids ?? []);
  const allowed = (site) => (siteId ? site === siteId : ownSites.has(site));
  const mine = (entry) => entry.groupId === doc.groupId && (!siteId || entry.siteId === siteId);
  const seen = new Set();
  for (const entry of assignments) {
    const typeId = String(entry?.typeId);
    if (!doc.types.some((t) => String(t.id) === typeId)) return refuse('appointment_type_unknown');
    if (seen.has(typeId)) return refuse('appointment_assignment_duplicate');
    seen.add(typeId);
    if (!allowed(String(entry.siteId))) return refuse('appointment_site_foreign');
    const owner = doc.assignments.find((a) => String(a.typeId) === typeId);
    if (owner && !mine(owner)) return refuse('appointment_assignment_foreign', 409);
  }
  if (freeTextDefault !== null && !allowed(freeTextDefault)) return refuse('appointment_site_foreign');
  if (freeTextDefault !== null && doc.freeTextDefault && !mine(doc.freeTextDefault)) return refuse('appointment_assignment_foreign', 409);
  const kept = doc.assignments.filter((a) => !mine(a));
  const added = assignments.map((a) => ({ typeId: a.typeId, groupId: doc.groupId, siteId: a.siteId }));
  let free = doc.freeTextDefault;
  if (freeTextDefault !== null) free = { groupId: doc.groupId, siteId: freeTextDefault };
  else if (free && mine(free)) free = null;
  return { ...doc, version: doc.version + 1, assignments: [...kept, ...added], freeTextDefault: free };
}

// ------------------------------------------------------------------ forecast

const SAMPLES = Object.freeze({
  Anrede: 'Frau Beispiel', Vorname: 'Erika', Nachname: 'Beispiel', Datum: '12.10.2026', Uhrzeit: '09:30',
  Termintyp: 'Kontrolle', Praxis: 'Praxis Sonnenhof', Signatur: 'Ihr Praxisteam Sonnenhof', Telefon: '040 4711 200',
  Patientenhinweis: 'Bitte bringen Sie Ihre Versichertenkarte mit.', Terminliste: '12.10.2026, 09:30 · Kontrolle',
});
const ESTIMATED = /\{(Patientenhinweis|Terminliste)\}/;
const GSM = /^[\n\r\x20-\x7E£¥èéùìòÇØøÅåÄÖÑÜ§¿äöñüàß]*$/;

/** SMS parts of a rule's text with the sample values filled in. */
function smsParts(text) {
  const filled = text.replace(/\{([^{}]*)\}/g, (whole, name) => SAMPLES[name] ?? whole);
  const [single, multi] = GSM.test(filled) ? [160, 153] : [70, 67];
  return filled.length <= single ? 1 : Math.ceil(filled.length / multi);
}

const berlinMonth = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Berlin', year: 'numeric', month: '2-digit' });
const shiftMonth = (ym, by) => {
  const [y, m] = ym.split('-').map(Number);
  const index = y * 12 + (m - 1) + by;
  return `${String(Math.floor(index / 12)).padStart(4, '0')}-${String((index % 12) + 1).padStart(2, '0')}`;
};

const ruleValid = (r) => r && typeof r === 'object' && typeof r.text === 'string' && r.text.trim() !== '' && [...r.text].length <= 1600
  && typeof r.typeId === 'string' && typeof r.channel === 'string';

/**
 * The forecast for a rule list over the twelve completed months before
 * `now` (Berlin). The first two months have no calendar history (all of
 * them with the variant "noHistory").
 */
export function forecastReply(body, { types, now = Date.now(), variant } = {}) {
  const { rules, scenario } = body ?? {};
  const price = scenario?.priceMilliEuro;
  if (!Array.isArray(rules) || rules.length > 200 || !rules.every(ruleValid)) return { error: 'forecast_rule_invalid' };
  if (!Number.isSafeInteger(price) || price < 0 || price > 10000) return { error: 'forecast_rule_invalid' };
  if (variant === 'unavailable') {
    return { available: false, message: 'Für diese Praxis ist noch keine verlässliche Kalender-Zuordnung verfügbar.' };
  }
  const current = berlinMonth.format(new Date(now)).slice(0, 7);
  const months = Array.from({ length: 12 }, (_, i) => shiftMonth(current, i - 12 + (variant === 'monthMissing' && i >= 6 ? 1 : 0)));
  const history = (i) => variant !== 'noHistory' && i >= 2;
  const counts = types.map((type, t) => months.map((_, i) => {
    if (!history(i)) return [0, 0];
    const appointments = 18 + ((t * 11) % 29) + ((i * 7 + t * 3) % 9);
    return [appointments, Math.max(0, appointments - (i % 3))];
  }));
  const active = rules.filter((r) => r.enabled === true && r.channel === 'sms');
  const exclusions = {};
  const byType = types.map((type) => ({ name: type.name, total: { appointments: 0, createdAppointments: 0, messages: 0, segments: 0 } }));
  let estimatedPlaceholders = 0;
  let overLimitMessages = 0;
  const monthly = months.map((month, i) => {
    const entry = {
      month, appointments: 0, createdAppointments: 0, messages: 0, segments: 0, costMilliEuro: 0,
      forecastHistoryPresent: history(i), startHistoryPresent: history(i), creationHistoryPresent: history(i),
    };
    types.forEach((type, t) => {
      const [appointments, created] = counts[t][i];
      entry.appointments += appointments;
      entry.createdAppointments += created;
      byType[t].total.appointments += appointments;
      byType[t].total.createdAppointments += created;
      for (const rule of active) {
        if (rule.typeId !== '*' && rule.typeId !== type.id) continue;
        const base = rule.trigger === 'after_creation' ? created : appointments;
        let messages = base;
        if (rule.bookingSource && rule.bookingSource !== 'all') {
          const unknown = Math.floor(base / 20);
          messages = Math.floor((base - unknown) * (rule.bookingSource === 'online' ? 0.3 : 0.7));
          exclusions.booking_source_unknown = (exclusions.booking_source_unknown ?? 0) + unknown;
          exclusions.booking_source_excluded = (exclusions.booking_source_excluded ?? 0) + base - unknown - messages;
        }
        const parts = smsParts(rule.text);
        entry.messages += messages;
        entry.segments += messages * parts;
        byType[t].total.messages += messages;
        byType[t].total.segments += messages * parts;
        if (ESTIMATED.test(rule.text)) estimatedPlaceholders += messages;
        if (parts > 3) overLimitMessages += messages;
      }
    });
    return entry;
  });
  if (variant === 'segmentsOff' && active.length === 2) monthly[11].segments += 1;
  for (const entry of monthly) entry.costMilliEuro = entry.segments * price;
  const sum = (key, list = monthly) => list.reduce((n, e) => n + e[key], 0);
  const covered = monthly.filter((e) => e.forecastHistoryPresent);
  const coverage = covered.length;
  const coveredSegments = BigInt(sum('segments', covered));
  return {
    available: true, estimationBasis: variant === 'otherBasis' ? 'calendar_months' : 'all_matching_appointments',
    kind: 'forecast_not_usage', activeRules: active.length, group: { id: body.groupId }, scenario: { priceMilliEuro: price },
    period: { timeZone: 'Europe/Berlin', months, fromDate: `${months[0]}-01`, toDate: `${shiftMonth(months[11], 1)}-01` },
    coverageMonths: coverage, monthly,
    total: { appointments: sum('appointments'), createdAppointments: sum('createdAppointments'), messages: sum('messages'), segments: sum('segments') },
    average: coverage === 0 ? null : {
      appointments: sum('appointments', covered) / coverage, messages: sum('messages', covered) / coverage,
      segments: sum('segments', covered) / coverage,
    },
    averageCostMilliEuro: coverage === 0 ? null
      : Number((2n * coveredSegments * BigInt(price) + BigInt(coverage)) / (2n * BigInt(coverage))),
    estimatedPlaceholders, overLimitMessages,
    warnings: coverage < 12 ? ['Für die ersten Monate des Zeitraums liegt keine Kalenderhistorie vor.'] : [],
    exclusions, byType: byType.filter((b) => b.total.appointments > 0 || b.total.createdAppointments > 0),
  };
}
