/*
 * The recipient model of the send view: the patient the draft is written
 * for, and a newer patient from Zanto that waits until the user takes it.
 * Once the draft is edited it stays with its patient; a patient opened
 * meanwhile in Zanto never takes a written text over silently.
 */
const patientId = (context) => (context && context.patient && typeof context.patient.id === 'string' ? context.patient.id : null);

export function createPatientContext() {
  const model = {
    current: null,
    pending: null,
    locked: false,
    available: false,
    /** The draft is now bound to its current patient. */
    edit() { model.locked = true; },
    /** Takes in a patient context reply (or nothing, when none is valid). */
    observe(context) {
      model.available = !!context && context.available === true;
      if (!model.available) {
        model.pending = null;
        return;
      }
      const id = patientId(context);
      if (model.current && id !== null && id === patientId(model.current)) {
        if (!model.locked) model.current = context;
        model.pending = null;
      } else if (model.locked && model.current) {
        model.pending = context;
      } else {
        model.current = context;
        model.pending = null;
      }
    },
    /** The waiting patient becomes the recipient; answers whether it did. */
    take() {
      if (!model.available || !model.pending) return false;
      model.current = model.pending;
      model.pending = null;
      model.locked = false;
      return true;
    },
  };
  return model;
}

// --- The same patient by e-mail ------------------------------------------------
// The send view hands its patient to the patient-selection e-mail dialog as a
// selection of one. The context is asked once more, naming that patient; the
// dialog's prepare and send then only run while the GDT state and the view's
// context are still the ones the selection was made under.

const MAIL_PATHS = new Set(['/v1/zanto/patient-selection/prepare', '/v1/zanto/patient-selection/send']);

function mailFailure(code) {
  const error = new Error(code);
  error.code = code;
  return error;
}

/**
 * The selection of a patient-context reply asked with `patientId` as mail
 * patient: {resultId, items: [{id, revision}]}. `gdt` is the view's GDT state
 * ({active, revision}) or null without a GDT status. Throws the error code.
 */
export function mailSelectionOf(reply, { patientId, gdt = null }) {
  if (!reply || typeof reply !== 'object') throw mailFailure('combined_results_changed');
  // A context that is not available, whatever reason it names, no longer
  // shows this patient as the open one (the connector answers so for a mail
  // patient Zanto has since closed): the user takes the patient over again.
  // Refusals of the request itself (a session or site code) keep their texts.
  if (reply.available !== true) throw mailFailure('combined_results_changed');
  if (reply.patient?.id !== patientId) throw mailFailure('combined_results_changed');
  if (gdt && (reply.gdt?.active !== gdt.active || reply.gdt?.revision !== gdt.revision || (gdt.active && reply.gdt?.verified !== true))) {
    throw mailFailure('combined_results_changed');
  }
  const selection = reply.mailSelection;
  const items = Array.isArray(selection?.items) ? selection.items : [];
  const [item] = items;
  if (typeof selection?.resultId !== 'string' || !selection.resultId.startsWith('adhoc-mail:') || items.length !== 1
      || item?.id !== patientId || !Number.isSafeInteger(item.revision) || item.revision < 0) {
    throw mailFailure('adhoc_mail_connector_update_required');
  }
  return { resultId: selection.resultId, items: [{ id: patientId, revision: item.revision }] };
}

/**
 * The bridge the e-mail dialog works through: before a prepare or send the
 * GDT status is read, and any reason, another activity or revision, or a
 * changed view (`isCurrent` false) refuses the request unsent.
 */
export function mailBridge(bridge, gdt, isCurrent) {
  async function request(path, data) {
    if (MAIL_PATHS.has(String(path).split('?', 1)[0])) {
      if (!isCurrent() || typeof bridge.gdtStatus !== 'function') throw mailFailure('combined_results_changed');
      const status = await bridge.gdtStatus();
      if (!status || (status.reason !== null && status.reason !== undefined) || status.active !== gdt.active
          || status.revision !== gdt.revision || !isCurrent()) {
        throw mailFailure('combined_results_changed');
      }
    }
    return bridge.request(path, data);
  }
  return new Proxy(bridge, { get: (target, key) => (key === 'request' ? request : Reflect.get(target, key)) });
}
