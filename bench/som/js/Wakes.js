// Wakes.som in JavaScript: node Wakes.js count. count async functions each wait on one
// semaphore (a queue of resolvers); it is signalled count times. Prints the count, then the
// milliseconds from the first signal until the last one ran, rounded up.
'use strict';
const { performance } = require('perf_hooks');
const n = parseInt(process.argv[2], 10);
const waiters = [];
let next = 0, ran = 0, start = 0;
const wait = () => new Promise(resolve => waiters.push(resolve));
const signal = () => { if (next < waiters.length) waiters[next++](); };
for (let i = 0; i < n; i++) {
  (async () => {
    await wait();
    if (++ran === n) console.log(String(n) + '\n' + String(Math.ceil(performance.now() - start)));
  })();
}
setImmediate(() => {
  start = performance.now();
  for (let i = 0; i < n; i++) signal();
});
