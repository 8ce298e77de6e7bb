// Keys.som in JavaScript: node Keys.js rounds. A Map stands for the Dictionary and the
// Hashtable, a Set for the Set.
'use strict';
function round() {
  const d = new Map(), s = new Set(), h = new Map();
  for (let i = 1; i <= 100000; i++) {
    const k = i * 7919 % 100003;
    d.set(k, i); s.add(k); h.set(k, i);
  }
  let sum = 0;
  for (let i = 1; i <= 100000; i++) {
    const k = i * 7919 % 100003;
    sum += d.get(k) + h.get(k);
    if (s.has(k)) sum += 1;
  }
  return sum;
}
const n = parseInt(process.argv[2], 10);
let answer = 0;
for (let r = 0; r < n; r++) answer = round();
console.log(String(answer));
