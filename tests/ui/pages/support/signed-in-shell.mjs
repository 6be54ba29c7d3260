// Scripts a stub shell for the real dashboard page (index.html with the real
// bridge): a stored connection, the practice profile, a confirmed Zanto
// session of "Dr. Weber" in "Praxis A", no GDT hand-off, a current client and
// a dismissed taskbar hint. The tour record answers reads; a write is
// confirmed as a deferral or completion of the record it names.
//   signedInShell(shell, { tutorial: {...record} })
const connection = { id: 'c'.repeat(32), name: 'Praxisserver', address: '192.168.178.65', local: false };
export const signedInActor = Object.freeze({ userId: 'u1', groupId: 'praxis_a', siteId: '', siteBsnr: '', username: 'Dr. Weber' });

export function signedInShell(shell, { tutorial = { version: 1, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false } } = {}) {
  const record = { ...tutorial };
  return shell.handle('connector_status', connection)
    .handle('connector_request', ({ path, data }) => {
      if (path === '/v1/zanto/practice') return { licenseId: 'L1', groups: [{ id: 'praxis_a', name: 'Praxis A' }] };
      if (path === '/v1/zanto/tutorial') {
        if (data && record.status !== 'completed') {
          const status = data.action === 'complete' ? 'completed' : 'deferred';
          Object.assign(record, { version: data.version + 1, status, deferredUntil: status === 'deferred' ? Date.now() + 86400000 : null });
        }
        return { ...record };
      }
      if (path === '/v1/zanto/backups/status') return { available: false };
      throw 'route_not_found';
    })
    .handle('chart_status', { authenticated: true, actor: signedInActor })
    .handle('gdt_status', { active: false })
    .fail('fhir_deep_link_status', 'fhir_deep_link_disabled')
    .handle('desktop_status', { phase: 'current', message: '', version: '26.12.3', platform: 'linux', downloaded: 0, total: null })
    .handle('set_desktop_mode', null)
    .handle('taskbar_status', { pinned: null, canRequest: false, dismissed: true });
}
