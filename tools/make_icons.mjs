// Draws the application emblem (a slate hexagon with a lime core) and writes the icon files.
// Run: node tools/make_icons.mjs   (the JPEG page icon is then made with ImageMagick, see below)
import { writeFileSync, mkdirSync } from "node:fs";
import { deflateSync } from "node:zlib";

const SLATE_DARK = [0x32, 0x38, 0x4d];
const SLATE = [0x5b, 0x64, 0x7f];
const LIME = [0xd5, 0xff, 0x01];
const GROUND = [0xe4, 0xe6, 0xea];

function insideHexagon(x, y, cx, cy, radius) {
  // Flat-topped regular hexagon.
  const dx = Math.abs(x - cx);
  const dy = Math.abs(y - cy);
  const h = (Math.sqrt(3) / 2) * radius;
  return dy <= h && Math.sqrt(3) * dx + dy <= Math.sqrt(3) * radius;
}

function emblemColor(x, y, cx, cy, r) {
  if (insideHexagon(x, y, cx, cy, r * 0.42)) return LIME;
  if (insideHexagon(x, y, cx, cy, r * 0.58)) return SLATE_DARK;
  if (insideHexagon(x, y, cx, cy, r * 0.66)) return LIME;
  if (insideHexagon(x, y, cx, cy, r)) return SLATE;
  return null;
}

// Supersampled so edges are smooth; `ground` null gives a transparent background.
function render(width, height, ground, cx, cy, r) {
  const out = Buffer.alloc(width * height * 4);
  const S = 4;
  for (let py = 0; py < height; py++) {
    for (let px = 0; px < width; px++) {
      let red = 0, green = 0, blue = 0, alpha = 0;
      for (let sy = 0; sy < S; sy++) {
        for (let sx = 0; sx < S; sx++) {
          const c = emblemColor(px + (sx + 0.5) / S, py + (sy + 0.5) / S, cx, cy, r) ?? ground;
          if (!c) continue;
          red += c[0]; green += c[1]; blue += c[2]; alpha += 1;
        }
      }
      const i = (py * width + px) * 4;
      if (alpha > 0) {
        out[i] = Math.round(red / alpha);
        out[i + 1] = Math.round(green / alpha);
        out[i + 2] = Math.round(blue / alpha);
      }
      out[i + 3] = Math.round((alpha / (S * S)) * 255);
    }
  }
  return out;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
function png(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const root = new URL("..", import.meta.url).pathname;
mkdirSync(`${root}src/config/icons`, { recursive: true });
for (const size of [32, 128, 256]) {
  const rgba = render(size, size, null, size / 2, size / 2, size * 0.48);
  const name = size === 256 ? "128x128@2x" : `${size}x${size}`;
  writeFileSync(`${root}src/config/icons/${name}.png`, png(size, size, rgba));
  if (size === 32) writeFileSync(`${root}src/config/icons/32x32.rgba`, rgba);
}
// Page icon: portrait 348x512 on a light grey ground; converted to JPEG by the caller.
writeFileSync("/tmp/favicon.png", png(348, 512, render(348, 512, GROUND, 174, 256, 150)));
console.log("icons written; now: convert /tmp/favicon.png -strip -quality 90 ui/public/favicon.jpg");
