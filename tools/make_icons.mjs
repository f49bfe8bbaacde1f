// Draws the application emblem (a slate hexagon with a lime core) and writes the icon files:
// the PNG sizes the desktop's icon theme uses, the same emblem as SVG, and the 32x32 RGBA rows the
// executable carries as its default window icon.
// Run: node tools/make_icons.mjs [output folder]   (default src/config/icons; the JPEG page icon is
// then made with ImageMagick, see below)
import { writeFileSync, mkdirSync } from "node:fs";
import { deflateSync } from "node:zlib";

const SLATE_DARK = [0x32, 0x38, 0x4d];
const SLATE = [0x5b, 0x64, 0x7f];
const LIME = [0xd5, 0xff, 0x01];
const GROUND = [0xe4, 0xe6, 0xea];

// Rings from the outside in: [radius as a share of the emblem's radius, colour].
const RINGS = [
  [1, SLATE],
  [0.66, LIME],
  [0.58, SLATE_DARK],
  [0.42, LIME],
];

function insideHexagon(x, y, cx, cy, radius) {
  // Flat-topped regular hexagon.
  const dx = Math.abs(x - cx);
  const dy = Math.abs(y - cy);
  const h = (Math.sqrt(3) / 2) * radius;
  return dy <= h && Math.sqrt(3) * dx + dy <= Math.sqrt(3) * radius;
}

function emblemColor(x, y, cx, cy, r) {
  let color = null;
  for (const [share, ringColor] of RINGS) {
    if (!insideHexagon(x, y, cx, cy, r * share)) break;
    color = ringColor;
  }
  return color;
}

// The same rings as vector polygons, for the theme's scalable icon.
function svg(size) {
  const c = size / 2;
  const r = size * 0.48;
  const hex = (color) => "#" + color.map((v) => v.toString(16).padStart(2, "0")).join("");
  const polygon = ([share, color]) => {
    const radius = r * share;
    const points = [0, 1, 2, 3, 4, 5].map((k) => {
      const angle = (Math.PI / 3) * k;
      const x = c + radius * Math.cos(angle);
      const y = c + radius * Math.sin(angle);
      return `${+x.toFixed(3)},${+y.toFixed(3)}`;
    });
    return `  <polygon fill="${hex(color)}" points="${points.join(" ")}"/>`;
  };
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}">`,
    ...RINGS.map(polygon),
    "</svg>",
    "",
  ].join("\n");
}

// Supersampled so edges are smooth; `ground` null gives a transparent background.
function render(width, height, ground, cx, cy, r) {
  const out = Buffer.alloc(width * height * 4);
  const S = 4;
  for (let py = 0; py < height; py++) {
    for (let px = 0; px < width; px++) {
      let red = 0,
        green = 0,
        blue = 0,
        alpha = 0;
      for (let sy = 0; sy < S; sy++) {
        for (let sx = 0; sx < S; sx++) {
          const c = emblemColor(px + (sx + 0.5) / S, py + (sy + 0.5) / S, cx, cy, r) ?? ground;
          if (!c) continue;
          red += c[0];
          green += c[1];
          blue += c[2];
          alpha += 1;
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
  for (let y = 0; y < height; y++)
    rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const root = new URL("..", import.meta.url).pathname;
const out = process.argv[2] ?? `${root}src/config/icons`;
mkdirSync(out, { recursive: true });
for (const size of [32, 48, 64, 128, 256, 512]) {
  const rgba = render(size, size, null, size / 2, size / 2, size * 0.48);
  const file = png(size, size, rgba);
  writeFileSync(`${out}/${size}x${size}.png`, file);
  // The double-density 128 icon is the 256 one under its bundle name.
  if (size === 256) writeFileSync(`${out}/128x128@2x.png`, file);
  if (size === 32) writeFileSync(`${out}/32x32.rgba`, rgba);
}
writeFileSync(`${out}/scalable.svg`, svg(512));
// Page icon: portrait 348x512 on a light grey ground; converted to JPEG by the caller.
writeFileSync("/tmp/favicon.png", png(348, 512, render(348, 512, GROUND, 174, 256, 150)));
console.log(
  "icons written; now: convert /tmp/favicon.png -strip -quality 90 ui/public/favicon.jpg",
);
