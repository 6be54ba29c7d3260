// Versioned settings documents of the test connector: read with a version,
// saved with the version read, answered with the saved document. One helper
// serves every such document, so each feature only says what its document
// looks like and how a save changes it.
//
// Documents live in state.data.documents[name][owner] (owner: the session's
// group, a site id or "<group>/<user>"); tests may replace them. Switches per
// document, in state.data.documentSwitches[name] (or POST /data
// {feature: "documentSwitches", value: {...}}):
//   stale     the next save finds the document saved by someone else
//             meanwhile: 409 with the document's conflict code
//   readBack  after the next save, another workstation saves once more, so
//             the read that follows shows another version
//   missing   every read and save answers 404 not_found (an older connector)
// A reply lost after the save took effect is the connector-wide scenario
// switch of lib/connector.mjs, not one of these.

export const sessionRequired = Object.freeze({ status: 401, body: { error: 'zanto_session_required' } });
const unauthorized = Object.freeze({ status: 401, body: { error: 'unauthorized' } });

/** The Zanto session a request names in X-KELVO-User-Session, bound to its bearer token. */
export function userSession(ctx) {
  const id = ctx.headers['x-kelvo-user-session'];
  const session = typeof id === 'string' ? ctx.state.data.zantoSessions?.[id] : undefined;
  return session && session.token === ctx.bearer ? session : null;
}

const copy = (value) => structuredClone(value);

/**
 * Registers GET and POST of `path` for one document.
 *   name      the document's name (key of documents and switches)
 *   conflict  the error code of a stale save
 *   owner     (ctx, session) -> owner key, or a reply ({status, body}) that refuses
 *   initial   (owner, ctx, session) -> the first document of an owner
 *   save      (document, body, ctx, session) -> the next document, its
 *             version raised, or {error, status} for a refused body
 *   view      optional (document, ctx, session) -> what a read answers
 *   versionOf optional (document, body) -> [stored version, sent version]
 *   touch     optional (document) -> the document after another
 *             workstation saved it unchanged (default: version + 1)
 */
export function serveVersionedDocument(router, state, spec) {
  const { name, path, conflict } = spec;
  const documents = () => ((state.data.documents ??= {})[name] ??= {});
  const switches = () => ((state.data.documentSwitches ??= {})[name] ??= {});
  const view = spec.view ?? ((doc) => doc);
  const versionOf = spec.versionOf ?? ((doc, body) => [doc.version, body?.version]);
  const touch = spec.touch ?? ((doc) => ({ ...doc, version: doc.version + 1 }));

  function open(ctx) {
    if (!ctx.authorized()) return { reply: unauthorized };
    const session = userSession(ctx);
    if (!session) return { reply: sessionRequired };
    if (switches().missing) return { reply: { status: 404, body: { error: 'not_found' } } };
    const owner = spec.owner ? spec.owner(ctx, session) : session.groupId;
    if (typeof owner !== 'string') return { reply: owner };
    const store = documents();
    store[owner] ??= spec.initial(owner, ctx, session);
    return { session, owner, store };
  }

  router.get(path, (ctx) => {
    const { reply, session, owner, store } = open(ctx);
    if (reply) return reply;
    return { body: copy(view(store[owner], ctx, session)) };
  });

  router.post(path, (ctx) => {
    const { reply, session, owner, store } = open(ctx);
    if (reply) return reply;
    const sw = switches();
    if (sw.stale) {
      sw.stale = false;
      store[owner] = touch(store[owner]);
    }
    const [stored, sent] = versionOf(store[owner], ctx.json);
    if (!Number.isSafeInteger(sent) || sent !== stored) return { status: 409, body: { error: conflict } };
    const next = spec.save(store[owner], ctx.json, ctx, session);
    if (next && typeof next.error === 'string') return { status: next.status ?? 400, body: { error: next.error } };
    store[owner] = next;
    const answer = copy(view(next, ctx, session));
    if (sw.readBack) {
      sw.readBack = false;
      store[owner] = touch(next);
    }
    return { body: answer };
  });
}
