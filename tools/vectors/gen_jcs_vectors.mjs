#!/usr/bin/env node
// Regenerates base/tests/vectors/jcs_vectors.json: JSON inputs with their RFC 8785 bytes and
// their escaped canonical bytes, computed here independently of the C++ writers.
//
// RFC 8785 side: numbers go through the engine's own Number-to-String (JSON.stringify), strings
// through JSON.stringify, keys are sorted by the engine's default string order (UTF-16 code
// units). Escaped side: keys by the bytes of their UTF-8 encoding, strings escaped to pure ASCII,
// numbers copied as written. A small reader below keeps each number's text, which JSON.parse
// would lose.
//
// Usage: node tools/vectors/gen_jcs_vectors.mjs > base/tests/vectors/jcs_vectors.json

class Num {
  constructor(text) { this.text = text; }
}
class Obj {
  constructor(members) { this.members = members; }  // [[key, value], ...] in text order
}

function read(text) {
  let i = 0;
  const ws = () => { while (/[ \t\r\n]/.test(text[i] ?? '')) i++; };
  const value = () => {
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      const members = [];
      ws();
      if (text[i] === '}') { i++; return new Obj(members); }
      for (;;) {
        ws();
        const k = string();
        ws();
        if (text[i++] !== ':') throw new Error(`':' expected at ${i}`);
        members.push([k, value()]);
        ws();
        const d = text[i++];
        if (d === '}') return new Obj(members);
        if (d !== ',') throw new Error(`',' expected at ${i}`);
      }
    }
    if (c === '[') {
      i++;
      const items = [];
      ws();
      if (text[i] === ']') { i++; return items; }
      for (;;) {
        items.push(value());
        ws();
        const d = text[i++];
        if (d === ']') return items;
        if (d !== ',') throw new Error(`',' expected at ${i}`);
      }
    }
    if (c === '"') return string();
    for (const [lit, v] of [['null', null], ['true', true], ['false', false]]) {
      if (text.startsWith(lit, i)) { i += lit.length; return v; }
    }
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i));
    if (!m) throw new Error(`value expected at ${i}`);
    i += m[0].length;
    return new Num(m[0]);
  };
  const string = () => {
    if (text[i] !== '"') throw new Error(`string expected at ${i}`);
    let j = i + 1;
    while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
    const s = JSON.parse(text.slice(i, j + 1));
    i = j + 1;
    return s;
  };
  const v = value();
  ws();
  if (i !== text.length) throw new Error(`trailing text at ${i}`);
  return v;
}

const LEAVE_OUT = ['signature', 'signature_pqc'];

// ---- RFC 8785 -------------------------------------------------------------------------------
function jcs(v, leaveOut = []) {
  if (v === null || v === true || v === false) return JSON.stringify(v);
  if (typeof v === 'string') return JSON.stringify(v);
  if (v instanceof Num) {
    const d = Number(v.text);
    if (!Number.isFinite(d)) throw new Error('not a finite double');
    return JSON.stringify(d);
  }
  if (Array.isArray(v)) return '[' + v.map((e) => jcs(e)).join(',') + ']';
  const members = v.members.filter(([k]) => !leaveOut.includes(k));
  members.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));  // UTF-16 code units
  return '{' + members.map(([k, e]) => JSON.stringify(k) + ':' + jcs(e)).join(',') + '}';
}

// ---- escaped form ---------------------------------------------------------------------------
const SHORT = { 0x08: '\\b', 0x09: '\\t', 0x0a: '\\n', 0x0c: '\\f', 0x0d: '\\r', 0x22: '\\"', 0x5c: '\\\\' };
function escString(s) {
  let out = '"';
  for (let i = 0; i < s.length; i++) {  // UTF-16 units: astral characters give their pair
    const u = s.charCodeAt(i);
    if (SHORT[u]) out += SHORT[u];
    else if (u >= 0x20 && u <= 0x7e) out += s[i];
    else out += '\\u' + u.toString(16).padStart(4, '0');
  }
  return out + '"';
}
function escaped(v, leaveOut = []) {
  if (v === null || v === true || v === false) return String(v);
  if (typeof v === 'string') return escString(v);
  if (v instanceof Num) return v.text;
  if (Array.isArray(v)) return '[' + v.map((e) => escaped(e)).join(',') + ']';
  const members = v.members.filter(([k]) => !leaveOut.includes(k));
  members.sort(([a], [b]) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8')));
  return '{' + members.map(([k, e]) => escString(k) + ':' + escaped(e)).join(',') + '}';
}

// ---- inputs ---------------------------------------------------------------------------------
const inputs = [];
const add = (name, text) => inputs.push({ name, text });

const numbers = [
  '0', '-0', '0.0', '-0.0', '0e10', '1', '-1', '1.0', '1.50', '-1.50', '1E3', '1e3', '1e+3', '1E-3',
  '12.5e1', '100', '1e2', '123.456e-10', '3.14159', '4.35', '0.1', '0.2', '0.30000000000000004',
  '9007199254740991', '9007199254740992', '9007199254740993', '-9007199254740993',
  '123456789012345678901234567890', '1e20', '1e21', '-1e21', '1e22', '123e18', '999999999999999999999',
  '100000000000000000000', '1000000000000000000000', '1e-6', '1e-7', '-1e-7', '1.5e-7', '0.000001',
  '0.0000001', '0.000001234', '1.2345e-5', '0.00001', '5e-324', '-5e-324', '4.9e-324', '3e-324',
  '2e-324', '1e-400', '-1e-400', '0.0000000000000000000000000000001e-300',
  '2.2250738585072014e-308', '2.2250738585072011e-308', '1e308', '1.7976931348623157e308',
  '-1.7976931348623157e308', '1.7976931348623158e308', '1.5e300', '-1.5e-300', '0.5',
  '1e0', '1e-0', '10e-1', '0.1e1', '1e-1',
  '295147905179352825856', '1e23', '9.999999999999997e22', '1.0000000000000001e23',
  '333333333.3333332', '333333333.33333325', '333333333.3333334', '333333333.33333343',
  '-0.0000033333333333333333', '1424953923781206.2', '0.1234567890123456789',
  '1e400', '-1e400', '1.7976931348623159e308', '1e99999999999999999999',
];
for (const n of numbers) add(`number ${n}`, n);

// Double bit patterns spread over the whole range, written with more digits than needed so the
// shortest form has to be found, plus the edges around powers of ten.
const view = new DataView(new ArrayBuffer(8));
let seed = 0x2545f4914f6cdd1dn;
const next64 = () => {
  seed ^= (seed << 13n) & 0xffffffffffffffffn;
  seed ^= seed >> 7n;
  seed ^= (seed << 17n) & 0xffffffffffffffffn;
  return seed;
};
const doubles = [];
for (let k = 0; k < 160; k++) {
  view.setBigUint64(0, next64());
  const d = view.getFloat64(0);
  if (Number.isFinite(d)) doubles.push(d);
}
for (let e = -30; e <= 30; e++) {
  const p = Number(`1e${e}`);
  doubles.push(p, p * (1 + Number.EPSILON), p * (1 - Number.EPSILON / 2));
}
doubles.forEach((d, k) => {
  const text = k % 2 ? d.toExponential(20) : d.toPrecision(17);
  add(`double ${text}`, text.replace('e+', 'e'));
});
add('number array', '[' + numbers.filter((n) => Number.isFinite(Number(n))).join(',') + ']');

const controls = Array.from({ length: 32 }, (_, c) => '\\u' + c.toString(16).padStart(4, '0')).join('');
add('all control characters', `"${controls}"`);
add('control characters upper-case escapes', String.raw`"\u001F\u000B\u007F\b\f"`);
add('quote backslash slash', String.raw`"\"\\/\/"`);
add('DEL', String.raw`"a\u007fb"`);
add('printable ASCII', JSON.stringify(Array.from({ length: 95 }, (_, c) => String.fromCharCode(0x20 + c)).join('')));
add('latin and BMP', String.raw`"é ö € \u0080 \u00ff \u2028\u2029 中文 \ufeff \uffff"`);
add('astral', String.raw`"😀 \ud800\udc00 \udbff\udfff 𝄞"`);
add('empty string', '""');
add('part example', String.raw`{"b":1,"a":"é"}`);
add('BMP end vs first astral key', String.raw`{"\ud800\udc00":1,"\uffff":2}`);
add('private use vs astral key', String.raw`{"\ue000":1,"😀":2,"\ud7ff":3}`);
add('rfc 8785 sorting example', String.raw`{"\u20ac":"Euro Sign","\r":"Carriage Return","\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One","\ud83d\ude00":"Emoji: Grinning Face","\u0080":"Control","\u00f6":"Latin Small Letter O With Diaeresis"}`);
add('prefix keys', String.raw`{"ab":1,"a":2,"":3,"a\u0000":4,"abc":5,"b":6,"A":7,"aa":8}`);
add('keys needing escapes', String.raw`{"\n":1,"\"":2,"\\":3,"\u007f":4,"é":5,"\u0001":6}`);
const many = Array.from({ length: 30 }, (_, k) => `"k${String.fromCharCode(0x61 + ((k * 7) % 26))}${k}":${k}`);
add('more than twenty keys', `{${many.join(',')},"é":"x","\ud83d\ude00":"y","\uffff":"z"}`);
add('twenty keys', `{${many.slice(0, 20).join(',')}}`);
add('nested', String.raw`{"z":[{"b":[1.0,-0,"é"],"a":{"y":null,"x":true}},[],{}],"a":false,"m":[[["\u0000"]]]}`);
add('top-level array with signature objects', String.raw`[{"signature":"x","a":1},"signature"]`);
add('unsigned envelope', String.raw`{"signature":"x","signature_pqc":"y","a":{"signature":"z"},"b":1.0}`);
add('only signatures', String.raw`{"signature":"x","signature_pqc":"y"}`);
add('signature-like keys kept', String.raw`{"signatures":1,"Signature":2,"signature_pqc2":3,"signature":4}`);
add('scalars null', 'null');
add('scalars true', 'true');
add('scalars false', 'false');
add('empty object', '{}');
add('empty array', '[]');
add('whitespace in input', ' { "b" : [ 1 , 2 ] ,\n "a" : { } } ');

const vectors = inputs.map(({ name, text }) => {
  const v = read(text);
  const out = { name, input: text, escaped: escaped(v), escaped_unsigned: escaped(v, v instanceof Obj ? LEAVE_OUT : []) };
  try {
    out.jcs = jcs(v);
    out.jcs_unsigned = jcs(v, v instanceof Obj ? LEAVE_OUT : []);
  } catch {
    out.jcs = null;  // no RFC 8785 form: the number is not a finite double
    out.jcs_unsigned = null;
  }
  return out;
});

process.stdout.write(JSON.stringify({ generator: 'tools/vectors/gen_jcs_vectors.mjs', vectors }, null, 1) + '\n');
