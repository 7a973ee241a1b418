// The page with 10,000 nodes against the page with 50: the time from the click on "加载节点"
// to the rows painted, in headless Chromium, median of nine runs each, the two sizes taking
// turns so that both see the same load of the machine. /api/nodes is answered inside the page
// (fetch replaced for that path) with the console's bytes, so that only the page is measured,
// not the account service or the test driver. Prints one line:
// "<ms with 10000> <ms with 50>". Run by bench/run with CORVANE_BINARY and CORVANE_FAKE_ENGINE.
import { World } from '../tests/browser/harness.mjs';

// PAGE_BENCH_RUNS=n: n runs of each size instead, every time printed on stderr.
const RUNS = Number(process.env.PAGE_BENCH_RUNS) || 9;
const FIRST_ID = 100000;

function nodesReply(count) {
  const items = Array.from({ length: count }, (_, i) => ({ id: FIRST_ID + i, name: `东京 Tokyo ${i}`, is_free: '0' }));
  return `${JSON.stringify({ items })}\n`;
}

// One run: a fresh page, the click, and the milliseconds until the first rows of the list are
// painted.
async function paintTime(world, reply) {
  const page = await world.openConsole();
  try {
    return await page.evaluate(
      async ({ reply, firstID }) => {
        // The console sends bytes: encoding the text is the driver's work, done before the click.
        const bytes = new TextEncoder().encode(reply);
        const realFetch = window.fetch;
        window.fetch = (path, init) =>
          String(path).startsWith('/api/nodes')
            ? Promise.resolve(new Response(bytes, { headers: { 'Content-Type': 'application/json' } }))
            : realFetch(path, init);
        setNodes([]);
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
        const start = performance.now();
        document.getElementById('loadNodesButton').click();
        return (await painted) - start;
      },
      { reply, firstID: FIRST_ID },
    );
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
  const times = { large: [], small: [] };
  for (let run = 0; run < RUNS; run++) {
    const order = run % 2 === 0 ? ['large', 'small'] : ['small', 'large'];
    for (const size of order) {
      times[size].push(await paintTime(world, replies[size]));
    }
  }
  if (process.env.PAGE_BENCH_RUNS) {
    // Each run of one size beside the run of the other taken next to it: the ratio of a pair
    // is what a shared machine moves least.
    const pairs = times.large.map((t, i) => t / times.small[i]);
    console.error(`10000: ${times.large.map((t) => t.toFixed(1)).join(' ')}`);
    console.error(`50: ${times.small.map((t) => t.toFixed(1)).join(' ')}`);
    console.error(`median of the pairs' ratios: ${median(pairs).toFixed(2)}`);
  }
  console.log(`${median(times.large).toFixed(1)} ${median(times.small).toFixed(1)}`);
} finally {
  await world.stop();
}
