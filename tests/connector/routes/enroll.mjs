// POST /v1/devices/enroll: a new workstation registers the token it made
// for itself. The connector checks that the device id belongs to the token
// and then decides by its approval switch, set through the control API as
// POST /data {feature: "enrollment", value: {mode, approved}}:
//   mode "auto" (default)  every well-formed enrollment is accepted;
//   mode "manual"          only device ids listed in `approved` are accepted,
//                          others are held as pending (202, accepted false);
//   mode "refuse"          the device limit is reached (403).
// An accepted token opens the connector's other routes from then on.
import { createHash } from 'node:crypto';

const HEX64 = /^[0-9a-f]{64}$/;

export function deviceIdOf(token) {
  return createHash('sha256').update(token, 'utf8').digest('hex').slice(0, 32);
}

export default function register(router, state) {
  router.post('/v1/devices/enroll', (ctx) => {
    const body = ctx.json;
    if (!body || typeof body !== 'object' || Array.isArray(body) || Object.keys(body).length !== 2 ||
        typeof body.deviceId !== 'string' || typeof body.token !== 'string' || !HEX64.test(body.token) ||
        body.deviceId !== deviceIdOf(body.token)) {
      return { status: 400, body: { error: 'enrollment_invalid' } };
    }
    const config = state.data.enrollment ?? {};
    const mode = config.mode ?? 'auto';
    if (mode === 'refuse') return { status: 403, body: { error: 'device_limit_reached' } };
    if (mode === 'manual' && !(config.approved ?? []).includes(body.deviceId)) {
      return { status: 202, body: { accepted: false, deviceId: body.deviceId, status: 'pending' } };
    }
    state.tokens.add(body.token);
    return { body: { accepted: true, deviceId: body.deviceId } };
  });
}
