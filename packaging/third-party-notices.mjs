// Writes the third-party notices shipped with the launcher: every library compiled into its
// executables and every npm package whose code or assets are in its pages, each with its licence
// text as its authors or Debian's maintainers give it.
//
//   node packaging/third-party-notices.mjs --platform windows|linux --pages BUNDLED_PACKAGES_JSON
//        --node-modules DIR --sources DIR --out FILE
//
// --pages is the list the pages' build writes (bundled-packages.json); --sources is the folder of
// the Debian source packages the Windows libraries were built from (.deps/windows-src).
import fs from 'node:fs'
import path from 'node:path'

const options = {}
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]
// --platform debian writes a Debian package's copyright file instead: --components service or
// launcher names what is compiled into that package's programs (the rest of what they use are
// shared libraries with copyright files of their own).
for (const needed of ['platform', 'node-modules', 'out']) {
  if (!options[needed]) {
    console.error(`third-party-notices: --${needed} is missing`)
    process.exit(2)
  }
}
const sources = options.sources ?? ''

// The libraries linked into the executables, and where their licence text lies on a Debian 12
// build machine (the first file that exists).
const shared = [
  { name: 'nlohmann-json', use: 'JSON', files: ['/usr/share/doc/nlohmann-json3-dev/copyright'] },
  { name: 'toml++', use: 'the settings file', files: ['/usr/share/doc/libtomlplusplus-dev/copyright'] },
  { name: 'spdlog', use: 'logging', files: ['/usr/share/doc/libspdlog-dev/copyright'] },
  { name: '{fmt}', use: 'text formatting', files: ['/usr/share/doc/libfmt-dev/copyright'] },
  // Boost's Debian copyright file lists every one of its hundreds of libraries (2 MB); all of them
  // are under the one licence, whose text is taken from it.
  { name: 'Boost (Beast, Asio)', use: 'the pages\' local server', files: ['/usr/share/doc/libboost1.74-dev/copyright'], licence: 'BSL-1.0' },
]
const native = {
  windows: [
    { name: 'curl (libcurl)', use: 'HTTP', files: [`${sources}/curl-src/COPYING`, '/usr/share/doc/libcurl4-openssl-dev/copyright'] },
    { name: 'libsodium', use: 'sealing and signatures', files: [`${sources}/libsodium-src/LICENSE`, '/usr/share/doc/libsodium-dev/copyright'] },
    { name: 'MD4C', use: 'Markdown', files: [`${sources}/md4c-src/LICENSE.md`, '/usr/share/doc/libmd4c-dev/copyright'] },
    ...shared,
    { name: 'mingw-w64 runtime (winpthreads)', use: 'the C runtime and threads', files: ['/usr/share/doc/mingw-w64-x86-64-dev/copyright', '/usr/share/doc/mingw-w64-common/copyright'] },
    { name: 'GCC runtime libraries (libstdc++, libgcc)', use: 'the C++ runtime, under the GCC Runtime Library Exception', files: ['/usr/share/doc/gcc-mingw-w64-base/copyright'] },
  ],
  // Compiled into the Linux programs: the header-only libraries (the others are shared libraries).
  debian: shared.filter((c) => c.name === 'nlohmann-json' || c.name.startsWith('Boost')),
}[options.platform]
if (!native) {
  console.error(`third-party-notices: unknown platform ${options.platform}`)
  process.exit(2)
}

const firstFile = (files) => files.find((f) => f && fs.existsSync(f))

// In a Debian copyright file, a licence that Debian ships in /usr/share/common-licenses is named
// there rather than copied.
function commonLicence(text) {
  if (options.platform !== 'debian' || !/Apache License\s+Version 2\.0/.test(text)) return text
  const notice = text.split(/\n\s*TERMS AND CONDITIONS/)[0].split(/Apache License\s+Version 2\.0[^\n]*\n/)[0].trim()
  return [notice, 'Licence: Apache-2.0. On Debian systems, the full text of the Apache License, Version 2.0, is in',
    '/usr/share/common-licenses/Apache-2.0.'].filter(Boolean).join('\n')
}

// One licence's text from a Debian copyright file: the stand-alone "License: ID" paragraph.
function licenceParagraph(text, id) {
  const lines = text.split('\n')
  const start = lines.findIndex((line, i) => line === `License: ${id}` && lines[i + 1]?.startsWith(' '))
  if (start < 0) return ''
  const body = []
  for (let i = start + 1; i < lines.length && lines[i].startsWith(' '); i++) body.push(lines[i] === ' .' ? '' : lines[i].slice(1))
  return body.join('\n')
}
const rule = '='.repeat(78)
const parts = options.platform === 'debian'
  ? [
      `Orvo Updater Client (${options.components === 'service' ? 'the update service' : 'the launcher'}), made by Orvo.`,
      '',
      `Copyright: ${new Date().getUTCFullYear()} Orvo. All rights reserved.`,
      '',
      'Compiled into its programs is the following software, each named with what it does there',
      'and followed by its licence text. The shared libraries the programs use come from their own',
      'Debian packages, with their own copyright files.',
      '',
    ]
  : [
      'Orvo Updater Client: third-party notices',
      '',
      'The launcher is built with the following software. Each is named with what it does here and',
      'followed by its licence text.',
      '',
    ]
const missing = []

for (const c of native) {
  const file = firstFile(c.files)
  if (!file) missing.push(c.name)
  let text = file ? fs.readFileSync(file, 'utf8').trimEnd() : ''
  if (file && c.licence) {
    text = licenceParagraph(text, c.licence)
    if (!text) missing.push(c.name)
  }
  parts.push(rule, `${c.name}: ${c.use}`, rule, '', text, '')
}

const pages = options.pages ? JSON.parse(fs.readFileSync(options.pages, 'utf8')) : []
for (const name of pages) {
  const dir = path.join(options['node-modules'], name)
  // A collection's part (@quasar/extras/roboto-font) has its version in the collection's package.json.
  const packageDir = fs.existsSync(path.join(dir, 'package.json')) ? dir : path.dirname(dir)
  const meta = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'))
  const licenceFile = ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'license', 'COPYING'].map((f) => path.join(dir, f)).find((f) => fs.existsSync(f))
  const text = licenceFile
    ? fs.readFileSync(licenceFile, 'utf8').trimEnd()
    : `Licence: ${meta.license}${meta.author ? `, ${typeof meta.author === 'string' ? meta.author : meta.author.name}` : ''} (as its package states; it ships no licence file)`
  if (!meta.license && !licenceFile) missing.push(name)
  parts.push(rule, `${name} ${meta.version}: the pages`, rule, '', commonLicence(text), '')
}

if (missing.length) {
  console.error(`third-party-notices: no licence found for ${missing.join(', ')}`)
  process.exit(1)
}
fs.mkdirSync(path.dirname(options.out), { recursive: true })
fs.writeFileSync(options.out, parts.join('\n') + '\n')
