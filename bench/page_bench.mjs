// The page with 10,000 nodes against the page with 50: the time from the click on "加载节点"
// to the rows painted, in headless Chromium, median of nine runs each, the two sizes taking
// turns so that both see the same load of the machine. /api/nodes is answered inside the page
// (fetch replaced for that path) with the console's bytes, so that only the page is measured,
// not the account service or the test driver. Prints one line:
// "<ms with 10000> <ms with 50>". Run by bench/run with CORVANE_BINARY and CORVANE_FAKE_ENGINE.
//
// PAGE_BENCH_RUNS=n: n runs of each size instead, with every run printed on stderr.
// PAGE_BENCH_CPU=1: also trace each run and print on stderr the page's main-thread CPU time
// from the click to the painting frame, which a loaded machine moves far less than the clock.
import { World } from '../tests/browser/harness.mjs';

const RUNS = Number(process.env.PAGE_BENCH_RUNS) || 9;
const TRACE_CPU = Boolean(process.env.PAGE_BENCH_CPU);
const FIRST_ID = 100000;

function nodesReply(count) {
  const items = Array.from({ length: count }, (_, i) => ({ id: FIRST_ID + i, name: `东京 Tokyo ${i}`, is_free: '0' }));
  return `${JSON.stringify({ items })}\n`;
}

// Makes window.clickAndPaint() ready in `page`: it answers /api/nodes with `reply`, clicks, and
// resolves with the milliseconds until the first rows of the list are painted.
async function prepare(page, reply) {
  await page.evaluate(
    ({ reply, firstID }) => {
      // The console sends bytes: encoding the text is the driver's work, done before the click.
      const bytes = new TextEncoder().encode(reply);
      const realFetch = window.fetch;
      window.fetch = (path, init) =>
        String(path).startsWith('/api/nodes')
          ? Promise.resolve(new Response(bytes, { headers: { 'Content-Type': 'application/json' } }))
          : realFetch(path, init);
      setNodes([]);
      window.clickAndPaint = async () => {
        // The rows counted are the list's own first rows, with their buttons. They are painted
        // in the first frame after they enter the document: seen at once (a mutation observer
        // runs before any other task), the driver asks for that frame, and when it has been
        // produced, a task of the highest priority takes the time, ahead of whatever the page
        // queued for after the frame.
        const painted = new Promise((resolve, reject) => {
          const rows = new MutationObserver(() => {
            const row = document.querySelector('#nodesBody tr:first-child');
            const startButton = row?.querySelector('button[data-action="start"]');
            if (row?.firstElementChild?.textContent === String(firstID) && startButton) {
              rows.disconnect();
              requestAnimationFrame(() =>
                scheduler.postTask(() => resolve(performance.now()), { priority: 'user-blocking' }),
              );
            }
          });
          rows.observe(document.getElementById('nodesBody'), { childList: true });
          setTimeout(() => reject(new Error('no rows painted within 30 s')), 30000);
        });
        console.timeStamp('bench-click');
        const start = performance.now();
        document.getElementById('loadNodesButton').click();
        const end = await painted;
        console.timeStamp('bench-painted');
        return end - start;
      };
    },
    { reply, firstID: FIRST_ID },
  );
}

// The CPU time of the page's main thread between the two marks of clickAndPaint, in ms: the
// tasks that ran there, each clipped to the interval.
function mainThreadCPU(events) {
  const mark = (name) => events.find((e) => e.name === 'TimeStamp' && e.args?.data?.message === name);
  const [from, to] = [mark('bench-click'), mark('bench-painted')];
  let total = 0;
  for (const e of events) {
    if (e.pid !== from.pid || e.tid !== from.tid || e.ph !== 'X' || e.name !== 'ThreadControllerImpl::RunTask') {
      continue;
    }
    const inside = Math.min(e.ts + e.dur, to.ts) - Math.max(e.ts, from.ts);
    if (inside > 0) {
      total += ((e.tdur ?? e.dur) * inside) / e.dur / 1000;
    }
  }
  return total;
}

// One run on a fresh page: { ms, cpu } (cpu only when traced).
async function paintRun(world, reply) {
  const page = await world.openConsole();
  try {
    await prepare(page, reply);
    if (!TRACE_CPU) {
      return { ms: await page.evaluate(() => clickAndPaint()) };
    }
    const cdp = await page.context().newCDPSession(page);
    const events = [];
    cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
    const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.start', { categories: 'devtools.timeline,toplevel', transferMode: 'ReportEvents' });
    const ms = await page.evaluate(() => clickAndPaint());
    await cdp.send('Tracing.end');
    await complete;
    await cdp.detach();
    return { ms, cpu: mainThreadCPU(events) };
  } finally {
    await page.close();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const world = new World();
try {
  await world.start();
  const replies = { large: nodesReply(10000), small: nodesReply(50) };
  const runs = { large: [], small: [] };
  for (let run = 0; run < RUNS; run++) {
    const order = run % 2 === 0 ? ['large', 'small'] : ['small', 'large'];
    for (const size of order) {
      runs[size].push(await paintRun(world, replies[size]));
    }
  }
  const figure = (size, key) => runs[size].map((r) => r[key]);
  if (process.env.PAGE_BENCH_RUNS) {
    // Each run of one size beside the run of the other taken next to it: the ratio of a pair
    // is what a shared machine moves least.
    const pairs = runs.large.map((r, i) => r.ms / runs.small[i].ms);
    console.error(`10000: ${figure('large', 'ms').map((t) => t.toFixed(1)).join(' ')}`);
    console.error(`50: ${figure('small', 'ms').map((t) => t.toFixed(1)).join(' ')}`);
    console.error(`median of the pairs' ratios: ${median(pairs).toFixed(2)}`);
  }
  if (TRACE_CPU) {
    const [large, small] = [median(figure('large', 'cpu')), median(figure('small', 'cpu'))];
    console.error(`main-thread CPU ms, 10000 vs 50: ${large.toFixed(1)} ${small.toFixed(1)} (${(large / small).toFixed(2)})`);
  }
  console.log(`${median(figure('large', 'ms')).toFixed(1)} ${median(figure('small', 'ms')).toFixed(1)}`);
} finally {
  await world.stop();
}
