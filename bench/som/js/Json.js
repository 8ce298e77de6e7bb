// A JSON parser: reads about 6 KB of JSON text one character at a time, each character a
// one-character string compared with ===, and builds objects, arrays, strings, numbers and
// literals; answers a checksum over what the last round built.
'use strict';
function record(i) {
  const kinds = ['alpha', 'beta', 'gamma'];
  let s = '{"id": ' + i + ', "name": "record ' + i + '", "kind": "' + kinds[i % 3] + '", "active": ' +
    (i % 2 === 0) + ', "score": ' + (i * 37 % 101 - 50) + ', "tags": [';
  for (let k = 1; k <= i % 4 + 1; k++) {
    s += '"t' + k + '"';
    if (k <= i % 4) s += ', ';
  }
  return s + '], "point": {"x": ' + i + ', "y": ' + (0 - 2 * i) + '}, "note": null, "text": "line \\"' + i +
    '\\"\\n\\tend\\\\"}';
}
function records(count) {
  let s = '{"title": "JSON test", "count": ' + count + ', "records": [';
  for (let i = 1; i <= count; i++) {
    s += '\n  ' + record(i);
    if (i < count) s += ',';
  }
  return s + '\n]}\n';
}

// The values. checksum: an object or array 1 and its parts (a member's name counts its
// length), a string its length, a number its value, true 1, false 2, null 3.
class JsonObject {
  constructor() { this.names = []; this.values = []; }
  add(name, value) { this.names.push(name); this.values.push(value); }
  checksum() {
    let sum = 1;
    for (let i = 0; i < this.names.length; i++) sum += this.names[i].length + this.values[i].checksum();
    return sum;
  }
}
class JsonArray {
  constructor() { this.values = []; }
  add(value) { this.values.push(value); }
  checksum() {
    let sum = 1;
    for (const v of this.values) sum += v.checksum();
    return sum;
  }
}
class JsonString {
  constructor(value) { this.value = value; }
  checksum() { return this.value.length; }
}
class JsonNumber {
  constructor(value) { this.value = value; }
  checksum() { return this.value; }
}
class JsonLiteral {
  constructor(kind) { this.kind = kind; }
  checksum() { return this.kind; }
}

class JsonParser {
  constructor(input) { this.input = input; this.index = -1; this.current = null; this.read(); }
  parse() {
    this.skipWhiteSpace();
    const value = this.readValue();
    this.skipWhiteSpace();
    if (this.current !== null) throw new Error('text after the value');
    return value;
  }
  read() {
    this.index++;
    this.current = this.index < this.input.length ? this.input.charAt(this.index) : null;
  }
  readValue() {
    if (this.current === '{') return this.readObject();
    if (this.current === '[') return this.readArray();
    if (this.current === '"') return this.readString();
    if (this.current === 't') return this.readLiteral('true', 1);
    if (this.current === 'f') return this.readLiteral('false', 2);
    if (this.current === 'n') return this.readLiteral('null', 3);
    if (this.current === '-' || this.isDigit()) return this.readNumber();
    throw new Error('a value expected');
  }
  readObject() {
    const object = new JsonObject();
    this.read(); this.skipWhiteSpace();
    if (this.readChar('}')) return object;
    do {
      this.skipWhiteSpace();
      if (this.current !== '"') throw new Error('a name expected');
      const name = this.readString();
      this.skipWhiteSpace();
      if (!this.readChar(':')) throw new Error('a colon expected');
      this.skipWhiteSpace();
      object.add(name.value, this.readValue());
      this.skipWhiteSpace();
    } while (this.readChar(','));
    if (!this.readChar('}')) throw new Error('a comma or } expected');
    return object;
  }
  readArray() {
    const array = new JsonArray();
    this.read(); this.skipWhiteSpace();
    if (this.readChar(']')) return array;
    do {
      this.skipWhiteSpace();
      array.add(this.readValue());
      this.skipWhiteSpace();
    } while (this.readChar(','));
    if (!this.readChar(']')) throw new Error('a comma or ] expected');
    return array;
  }
  readString() {
    this.read();
    let string = '';
    let start = this.index;
    while (this.current !== '"') {
      if (this.current === null) throw new Error('an unterminated string');
      if (this.current === '\\') {
        string += this.input.substring(start, this.index);
        this.read();
        string += this.escaped();
        this.read();
        start = this.index;
      } else {
        this.read();
      }
    }
    string += this.input.substring(start, this.index);
    this.read();
    return new JsonString(string);
  }
  escaped() {
    if (this.current === 'n') return '\n';
    if (this.current === 't') return '\t';
    if (this.current === 'r') return '\r';
    if (this.current === 'b') return '\b';
    if (this.current === 'f') return '\f';
    if (this.current === '"' || this.current === '\\' || this.current === '/') return this.current;
    throw new Error('a bad escape');
  }
  readNumber() {
    const start = this.index;
    this.readChar('-');
    if (!this.isDigit()) throw new Error('a digit expected');
    while (this.isDigit()) this.read();
    return new JsonNumber(parseInt(this.input.substring(start, this.index), 10));
  }
  readLiteral(word, kind) {
    for (let k = 0; k < word.length; k++)
      if (!this.readChar(word.charAt(k))) throw new Error('a literal expected');
    return new JsonLiteral(kind);
  }
  readChar(s) {
    if (this.current !== s) return false;
    this.read();
    return true;
  }
  skipWhiteSpace() { while (this.isWhiteSpace()) this.read(); }
  isWhiteSpace() {
    return this.current === ' ' || this.current === '\t' || this.current === '\n' || this.current === '\r';
  }
  isDigit() {
    return this.current === '0' || this.current === '1' || this.current === '2' || this.current === '3' ||
      this.current === '4' || this.current === '5' || this.current === '6' || this.current === '7' ||
      this.current === '8' || this.current === '9';
  }
}

const n = parseInt(process.argv[2], 10);
const text = records(30);
let answer = 0;
for (let r = 0; r < n; r++) answer = new JsonParser(text).parse().checksum();
console.log(String(answer));
