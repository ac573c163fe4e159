// Derives the @font-face overrides of "Future Fallback": the locally installed Arial scaled and given
// the display face's ascent and descent, so text set in the fallback takes the display face's room
// while that face loads. Widths are compared over ordinary English text, since an em-wide average
// over every glyph says little about how a line of interface text runs.
//   node tools/fallback-metrics.mjs [display.woff] [arial-metric.ttf]
import { readFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';

const SAMPLE =
  'Your monthly budget resets on the first. Sign in to Corvanta Dudo and use Claude, ChatGPT and ' +
  'your coding tools at work. 0123456789 The quick brown fox jumps over the lazy dog.';

function sfntTables(buf) {
  const tables = {};
  const sig = buf.toString('latin1', 0, 4);
  if (sig === 'wOFF') {
    const count = buf.readUInt16BE(12);
    for (let i = 0; i < count; i++) {
      const at = 44 + i * 20;
      const tag = buf.toString('latin1', at, at + 4);
      const offset = buf.readUInt32BE(at + 4);
      const compLength = buf.readUInt32BE(at + 8);
      const origLength = buf.readUInt32BE(at + 12);
      const raw = buf.subarray(offset, offset + compLength);
      tables[tag] = compLength < origLength ? inflateSync(raw) : raw;
    }
  } else {
    const count = buf.readUInt16BE(4);
    for (let i = 0; i < count; i++) {
      const at = 12 + i * 16;
      const tag = buf.toString('latin1', at, at + 4);
      tables[tag] = buf.subarray(buf.readUInt32BE(at + 8), buf.readUInt32BE(at + 8) + buf.readUInt32BE(at + 12));
    }
  }
  return tables;
}

// Glyph id for a BMP code point through the Unicode format-4 subtable of cmap.
function glyphLookup(cmap) {
  const n = cmap.readUInt16BE(2);
  for (let i = 0; i < n; i++) {
    const platform = cmap.readUInt16BE(4 + i * 8);
    const encoding = cmap.readUInt16BE(6 + i * 8);
    const off = cmap.readUInt32BE(8 + i * 8);
    if (cmap.readUInt16BE(off) !== 4 || !((platform === 3 && encoding === 1) || platform === 0)) continue;
    const segX2 = cmap.readUInt16BE(off + 6);
    const ends = off + 14;
    const starts = ends + segX2 + 2;
    const deltas = starts + segX2;
    const ranges = deltas + segX2;
    return (cp) => {
      for (let s = 0; s < segX2; s += 2) {
        if (cmap.readUInt16BE(ends + s) < cp) continue;
        const start = cmap.readUInt16BE(starts + s);
        if (start > cp) return 0;
        const delta = cmap.readInt16BE(deltas + s);
        const range = cmap.readUInt16BE(ranges + s);
        if (range === 0) return (cp + delta) & 0xffff;
        const g = cmap.readUInt16BE(ranges + s + range + (cp - start) * 2);
        return g === 0 ? 0 : (g + delta) & 0xffff;
      }
      return 0;
    };
  }
  throw new Error('no Unicode cmap');
}

export function faceMetrics(file) {
  const t = sfntTables(readFileSync(file));
  const unitsPerEm = t.head.readUInt16BE(18);
  const ascent = t.hhea.readInt16BE(4);
  const descent = -t.hhea.readInt16BE(6);
  const metrics = t.hhea.readUInt16BE(34);
  const glyph = glyphLookup(t.cmap);
  const advance = (g) => t.hmtx.readUInt16BE(4 * Math.min(g, metrics - 1));
  let total = 0;
  for (const ch of SAMPLE) total += advance(glyph(ch.codePointAt(0)));
  return { unitsPerEm, ascent, descent, sampleWidthEm: total / unitsPerEm / SAMPLE.length };
}

export function fallbackOverrides(face, arial) {
  const sizeAdjust = face.sampleWidthEm / arial.sampleWidthEm;
  const pct = (v) => `${(v * 100).toFixed(1)}%`;
  return {
    sizeAdjust: pct(sizeAdjust),
    ascentOverride: pct(face.ascent / face.unitsPerEm / sizeAdjust),
    descentOverride: pct(face.descent / face.unitsPerEm / sizeAdjust),
  };
}

const face = faceMetrics(process.argv[2] ?? 'node_modules/@fontsource/jost/files/jost-latin-400-normal.woff');
// Liberation Sans has Arial's metrics glyph for glyph.
const arial = faceMetrics(process.argv[3] ?? '/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf');
console.log({ face, arial }, fallbackOverrides(face, arial));
