// POST /v1/zanto/gdt/launch: registers the program Zanto starts for a GDT
// hand-off. Needs a signed-in user; the program must be an absolute path of
// a client that speaks launcher version 1.
//
// Test data under state.data.gdtLaunch:
//   reply       an object answered as it is (e.g. {launchConfigured: false})
//   registered  set by the route: the last program registered
export default function register(router, state) {
  router.post('/v1/zanto/gdt/launch', (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    if (!ctx.headers['x-kelvo-user-session']) return { status: 401, body: { error: 'zanto_session_required' } };
    const body = ctx.json;
    const keys = body && typeof body === 'object' && !Array.isArray(body) ? Object.keys(body) : [];
    if (keys.join(',') !== 'program,launcherVersion') {
      return { status: 400, body: { error: 'gdt_launch_input_invalid' } };
    }
    if (body.launcherVersion !== 1) return { status: 400, body: { error: 'gdt_launch_input_invalid' } };
    if (typeof body.program !== 'string' || !body.program.startsWith('/') || body.program.length > 4096
        || body.program.includes('\0')) {
      return { status: 400, body: { error: 'gdt_launch_program_invalid' } };
    }
    state.data.gdtLaunch ??= {};
    if (state.data.gdtLaunch.reply !== undefined) return { body: state.data.gdtLaunch.reply };
    state.data.gdtLaunch.registered = body.program;
    return { body: { launchConfigured: true, program: body.program, launcherVersion: 1 } };
  });
}
