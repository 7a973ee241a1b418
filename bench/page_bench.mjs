// The page with 10,000 nodes against the page with 50: the time from the click on "加载节点"
// to the rows painted, in headless Chromium, median of seven runs each. /api/nodes is answered
// inside the page (fetch replaced for that path) with the console's bytes, so that only the
// page is measured, not the account service or the test driver. Prints one line:
// "<ms with 10000> <ms with 50>". Run by bench/run with CORVANE_BINARY and CORVANE_FAKE_ENGINE.
import { World } from '../tests/browser/harness.mjs';

const RUNS = 7;

function nodesReply(count) {
  const items = Array.from({ length: count }, (_, i) => ({ id: 100000 + i, name: `东京 Tokyo ${i}`, is_free: '0' }));
  return `${JSON.stringify({ items })}\n`;
}

async function paintTime(world, count) {
  const body = nodesReply(count);
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const page = await world.openConsole();
    times.push(
      await page.evaluate(async (reply) => {
        const realFetch = window.fetch;
        window.fetch = (path, init) =>
          String(path).startsWith('/api/nodes')
            ? Promise.resolve(new Response(reply, { headers: { 'Content-Type': 'application/json' } }))
            : realFetch(path, init);
        setNodes([]);
        const start = performance.now();
        document.getElementById('loadNodesButton').click();
        // Painted: the rows are in the document and a frame has been produced after them.
        await new Promise((resolve, reject) => {
          const limit = start + 30000;
          const check = () => {
            if (document.querySelector('#nodesBody button[data-action]')) {
              requestAnimationFrame(() => setTimeout(resolve, 0));
            } else if (performance.now() > limit) {
              reject(new Error('no rows within 30 s'));
            } else {
              setTimeout(check, 1);
            }
          };
          check();
        });
        return performance.now() - start;
      }, body),
    );
    await page.close();
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const world = new World();
try {
  await world.start();
  const large = await paintTime(world, 10000);
  const small = await paintTime(world, 50);
  console.log(`${large.toFixed(1)} ${small.toFixed(1)}`);
} finally {
  await world.stop();
}
