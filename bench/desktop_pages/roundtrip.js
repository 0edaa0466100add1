// Sequential invocations through the application's own scheme, as the front end's bridge sends them.
const call = (name, body) =>
  fetch('/__ipc/' + name, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }).then((r) => r.text());

async function rate(count) {
  const start = performance.now();
  for (let i = 0; i < count; i++) await call('get_pet_double_click_interval_ms', '{}');
  return count / ((performance.now() - start) / 1000);
}

rate(300)
  .then(() => rate(3000))
  .then((perSecond) => call('bench_result', JSON.stringify({ perSecond })));
