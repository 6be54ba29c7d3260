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
