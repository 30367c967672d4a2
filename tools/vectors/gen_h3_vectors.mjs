// Writes the H3 cell vectors (JSON, to stdout) from h3-js; run through gen_h3_vectors.sh, which
// installs the pinned package. Argument: the h3-js version, recorded in the file.
//
// Every case is a 64-bit index in lower-case hexadecimal with h3-js's verdict: "valid" from
// isValidCell and, for a valid cell, "resolution", "base_cell" and "parents" (the
// cellToParent answer at each resolution 0..r, coarsest first). The cases:
//   - every base cell at resolution 0 and its resolution-1 child of digit 1 (on a pentagon the
//     deleted branch), and every resolution-1 child of the pentagons;
//   - on every pentagon, indexes whose first non-zero digit (1, 2 or 6) falls at resolution 2, 5,
//     9 or 15 behind leading zeros, either as the cell's last digit or followed by digits 1
//     (allowed after the first);
//   - real cells: latLngToCell for fixed points at every resolution, and two pentagons'
//     descendants at resolution 2 from cellToChildren;
//   - indexes with fields drawn from a seeded generator, including out-of-range fields.
import * as h3 from 'h3-js';

const version = process.argv[2] ?? 'unknown';

function index_of(res, base, digits, { mode = 1n, high = 0n, reserved = 0n } = {}) {
  let v = (high << 63n) | (mode << 59n) | (reserved << 56n) | (BigInt(res) << 52n) |
          (BigInt(base) << 45n);
  for (let p = 1; p <= 15; p++) {
    const d = p <= digits.length ? BigInt(digits[p - 1]) : 7n;
    v |= d << BigInt((15 - p) * 3);
  }
  return v;
}

const hex = (v) => v.toString(16);
const seen = new Set();
const cases = [];
function add(v, what) {
  const text = hex(BigInt.asUintN(64, v));
  if (seen.has(text)) return;
  seen.add(text);
  const valid = h3.isValidCell(text);
  const c = { what, cell: text, valid };
  if (valid) {
    const res = h3.getResolution(text);
    c.resolution = res;
    c.base_cell = h3.getBaseCellNumber(text);
    c.parents = [];
    for (let r = 0; r <= res; r++) c.parents.push(h3.cellToParent(text, r));
  }
  cases.push(c);
}

const pentagons = [];
for (let base = 0; base < 122; base++) {
  const cell = index_of(0, base, []);
  add(cell, 'base cell');
  const pentagon = h3.isPentagon(hex(cell));
  if (pentagon) pentagons.push(base);
  for (let d = 0; d <= 6; d++) {
    if (pentagon || d === 1) add(index_of(1, base, [d]), 'resolution-1 child');
  }
}

for (const base of pentagons) {
  for (const at of [2, 5, 9, 15]) {
    for (const d of [1, 2, 6]) {
      const digits = [];
      for (let p = 1; p < at; p++) digits.push(0);
      digits.push(d);
      for (let p = at + 1; p <= 15; p++) digits.push(1);
      add(index_of(15, base, digits), 'pentagon, first non-zero digit late');
      add(index_of(at, base, digits.slice(0, at)), 'pentagon, first non-zero digit last');
    }
  }
}
for (const base of [pentagons[0], pentagons[11]]) {
  for (const child of h3.cellToChildren(hex(index_of(0, base, [])), 2)) {
    add(BigInt('0x' + child), 'pentagon descendant');
  }
}

const points = [[37.7749, -122.4194], [51.5074, -0.1278], [-33.8688, 151.2093], [0, 0],
                [89.9, 10], [-89.9, -170], [35.6762, 139.6503]];
for (const [lat, lng] of points) {
  for (let r = 0; r <= 15; r++) add(BigInt('0x' + h3.latLngToCell(lat, lng, r)), 'real cell');
}

// xorshift64*, seeded: field values over and past their ranges.
let state = 0x9e3779b97f4a7c15n;
function next() {
  state ^= state >> 12n;
  state = BigInt.asUintN(64, state ^ (state << 25n));
  state ^= state >> 27n;
  return BigInt.asUintN(64, state * 0x2545f4914f6cdd1dn);
}
const pick = (n) => Number(next() % BigInt(n));
for (let i = 0; i < 200; i++) {
  const res = pick(16);
  const base = pick(10) === 0 ? pick(128) : (pick(3) === 0 ? pentagons[pick(12)] : pick(122));
  const digits = [];
  for (let p = 1; p <= res; p++) digits.push(pick(8) === 0 ? pick(8) : (pick(3) === 0 ? 0 : pick(7)));
  const opts = {};
  if (pick(12) === 0) opts.mode = BigInt(pick(16));
  if (pick(20) === 0) opts.high = 1n;
  if (pick(20) === 0) opts.reserved = BigInt(1 + pick(7));
  let v = index_of(res, base, digits, opts);
  if (pick(15) === 0) v ^= 1n << BigInt(pick(45));  // one digit bit flipped, possibly unused
  add(v, 'generated');
}
add(0n, 'zero');
add((1n << 64n) - 1n, 'every bit set');

// One case a line, so a regenerated file diffs by case.
const lines = cases.map((c) => JSON.stringify(c));
process.stdout.write(`{"generator": ${JSON.stringify(`h3-js ${version}`)},\n` +
                     `"pentagons": ${JSON.stringify(pentagons)},\n` +
                     `"cases": [\n${lines.join(',\n')}\n]}\n`);
