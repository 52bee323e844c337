// Compresses every file of the built frontend into one Brotli stream each and
// writes them as a C++ table keyed by the path the page asks for.
//   node pack-assets.mjs <built folder> <output .cpp>
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [root, out] = process.argv.slice(2);
if (!root || !out) {
  console.error('usage: pack-assets.mjs <built folder> <output .cpp>');
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

// Octal escapes never swallow a following digit the way \x escapes do; the
// literal's closing NUL is not counted in the entry's size.
function literal(bytes) {
  let s = '';
  for (const b of bytes) s += `\\${b.toString(8).padStart(3, '0')}`;
  const lines = [];
  for (let i = 0; i < s.length; i += 120) lines.push(`    "${s.slice(i, i + 120)}"`);
  return lines.join('\n');
}

const files = walk(root).sort();
const entries = files.map((file, i) => {
  const key = `/${relative(root, file).split(sep).join('/')}`;
  const raw = readFileSync(file);
  const packed = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  });
  return { key, name: `kFile${i}`, packed };
});

const body = [
  '// Generated from the built frontend; every value is one Brotli stream.',
  '#include "qen/assets/assets.hpp"',
  '',
  'namespace qen::assets {',
  'namespace {',
  ...entries.map((e) => `constexpr std::uint8_t ${e.name}[] =\n${literal(e.packed)};`),
  `constexpr AssetEntry kEntries[] = {`,
  ...entries.map((e) => `    {"${e.key}", {${e.name}, ${e.packed.length}}},`),
  '};',
  '}  // namespace',
  '',
  'std::span<const AssetEntry> builtin_entries() noexcept { return kEntries; }',
  '',
  '}  // namespace qen::assets',
  '',
].join('\n');
writeFileSync(out, body);
