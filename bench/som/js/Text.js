// Text.som in JavaScript: node Text.js rounds. The file is read as Latin-1 text.
'use strict';
const fs = require('fs');
const path = '/tmp/tessel-sombench-text.js.txt';
const lines = [];
for (let i = 1; i <= 163840; i++) {
  let s = '';
  for (let k = 1; k <= 63; k++) s += String.fromCharCode((i + k) % 26 + 97);
  lines.push(s);
}
fs.writeFileSync(path, lines.join('\n') + '\n', 'latin1');
function round() {
  const text = fs.readFileSync(path, 'latin1');
  const parts = text.split('\n');
  return parts.length + parts.join('\n').length;
}
const n = parseInt(process.argv[2], 10);
let answer = 0;
for (let r = 0; r < n; r++) answer = round();
console.log(String(answer));
