// Delays.som in JavaScript: node Delays.js count. Each of count timers (0 to 999 ms) notes
// how long after its deadline it ran; prints the count, then the most in whole milliseconds
// rounded up.
'use strict';
const { performance } = require('perf_hooks');
const n = parseInt(process.argv[2], 10);
let late = 0, ended = 0;
for (let i = 1; i <= n; i++) {
  const ms = i * 7919 % 1000;
  const deadline = performance.now() + ms;
  setTimeout(() => {
    late = Math.max(late, performance.now() - deadline);
    if (++ended === n) console.log(String(n) + '\n' + String(Math.ceil(late)));
  }, ms);
}
