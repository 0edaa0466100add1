// The pet pings the native side without pause; the launcher sends a 200 MB body to a path the host answers
// without reading it (what WebKit itself costs), then to a small command, and reports.
const call = (name, body, type = 'application/json') =>
  fetch('/__ipc/' + name, { method: 'POST', headers: { 'Content-Type': type }, body }).then((r) => r.text());

const label = new URLSearchParams(location.search).get('label');
if (label === 'pet') {
  (async () => {
    for (;;) await call('get_pet_double_click_interval_ms', '{}');
  })();
} else {
  (async () => {
    // JSON text, encoded once beforehand so that the page spends no time on it while the body travels.
    const text = '{"settings":"' + 'x'.repeat(200 * 1024 * 1024) + '"}';
    const big = new TextEncoder().encode(text);
    await new Promise((done) => setTimeout(done, 500));
    await call('probe_reset', '{}');
    await fetch('/reference', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: big });
    await call('probe_mark', '{}');
    const answer = await call('save_capture_settings', big);
    // The pet's page shares the web process, which is busy handing the body over: give its pings a moment.
    await new Promise((done) => setTimeout(done, 300));
    await call('probe_done', JSON.stringify({ answer }));
  })();
}
