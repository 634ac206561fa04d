// A release repository that is not ours: its signed metadata made with @tufjs/models (keys from
// Node's crypto), served by a small static server together with the update routes a launcher
// fetches its manifest and files from. Run as `node foreign-repository.mjs DIR`: it prints
// "listening on URL" and writes DIR/root.json, the root a launcher is to trust. A test changes
// the repository by POSTing one of the steps below to /step/<name>, as an attacker or a publisher.

import crypto from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import models from '@tufjs/models'
import roles from '@tufjs/models/dist/role.js'

const { Key, Metadata, MetaFile, Root, Signature, Snapshot, TargetFile, Targets, Timestamp } = models
const { Role } = roles

const dir = process.argv[2]
const repo = path.join(dir, 'repo')
fs.mkdirSync(path.join(repo, 'targets', 'tolvenar'), { recursive: true })

const days = (n) => new Date(Date.now() + n * 86400e3).toISOString().replace(/\.\d+Z$/, 'Z')
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex')

function newKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519')
  const hex = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex')
  const keyID = sha256(JSON.stringify({ keytype: 'ed25519', keyval: { public: hex }, scheme: 'ed25519' }))
  return {
    key: new Key({ keyID, keyType: 'ed25519', scheme: 'ed25519', keyVal: { public: hex } }),
    signer: (data) => new Signature({ keyID, sig: crypto.sign(null, data, privateKey).toString('hex') }),
  }
}

// The repository's state: keys per role, the current metadata of each role, the releases.
const keys = { root: [newKey(), newKey()], targets: [newKey()], snapshot: [newKey()], timestamp: [newKey()] }
const current = {}
const releases = {}
let latest = null

function write(name, metadata) {
  const text = JSON.stringify(metadata.toJSON())
  fs.writeFileSync(path.join(repo, name), text)
  return text
}

function sign(signed, signers) {
  const m = new Metadata(signed)
  for (const s of signers) m.sign(s.signer)
  return m
}

function makeRoot({ version, expires = days(365), threshold = 2, signers }) {
  const root = new Root({ version, expires, consistentSnapshot: true })
  for (const role of ['root', 'targets', 'snapshot', 'timestamp']) {
    root.roles[role] = new Role({ keyIDs: [], threshold: role === 'root' ? threshold : 1 })
    for (const k of keys[role]) root.addKey(k.key, role)
  }
  current.root = root
  return write(`${version}.root.json`, sign(root, signers))
}

function makeTargets({ version = (current.targets?.version ?? 0) + 1, expires = days(90) } = {}) {
  const targets = new Targets({ version, expires })
  for (const [name, r] of Object.entries(releases)) {
    targets.addTarget(new TargetFile({
      path: `tolvenar/${name}/version.json`,
      length: r.manifest.length,
      hashes: { sha256: sha256(r.manifest) },
      unrecognizedFields: { custom: { target: 'tolvenar', version: name, latest: name === latest } },
    }))
    const stored = path.join(repo, 'targets', 'tolvenar', name)
    fs.mkdirSync(stored, { recursive: true })
    fs.writeFileSync(path.join(stored, `${sha256(r.manifest)}.version.json`), r.manifest)
  }
  current.targets = targets
  return write(`${version}.targets.json`, sign(targets, keys.targets))
}

function makeSnapshot({ version = (current.snapshot?.version ?? 0) + 1, expires = days(7), targetsVersion,
  targetsText } = {}) {
  const meta = targetsText
    ? new MetaFile({ version: targetsVersion, length: targetsText.length, hashes: { sha256: sha256(targetsText) } })
    : new MetaFile({ version: targetsVersion })
  const snapshot = new Snapshot({ version, expires, meta: { 'targets.json': meta } })
  current.snapshot = snapshot
  return write(`${version}.snapshot.json`, sign(snapshot, keys.snapshot))
}

function makeTimestamp({ version = (current.timestamp?.version ?? 0) + 1, expires = days(1), snapshotVersion,
  snapshotText, snapshotLength = snapshotText.length, signers = keys.timestamp } = {}) {
  const snapshotMeta = new MetaFile({ version: snapshotVersion, length: snapshotLength,
    hashes: { sha256: sha256(snapshotText) } })
  const timestamp = new Timestamp({ version, expires, snapshotMeta })
  current.timestamp = timestamp
  return write('timestamp.json', sign(timestamp, signers))
}

// A new targets, snapshot and timestamp over the releases, as a publisher's tools would make them.
function republish({ targets = {}, snapshot = {}, timestamp = {} } = {}) {
  const targetsText = makeTargets(targets)
  const snapshotText = makeSnapshot({ targetsVersion: current.targets.version, targetsText, ...snapshot })
  return makeTimestamp({ snapshotVersion: current.snapshot.version, snapshotText, ...timestamp })
}

function addRelease(name, files) {
  const entries = Object.entries(files).map(([p, content]) => ({
    hash: sha256(content), path: p, permissions: '644', size: Buffer.byteLength(content),
  }))
  const manifest = JSON.stringify({ files: entries, version: name })
  releases[name] = { manifest, files }
  latest = name
}

const behaviour = { stream: null, manifest: null, files: {} }
const nested = '['.repeat(200000)

// Each step changes what the repository serves.
const steps = {
  publish() {
    addRelease('2.0.0', { 'game.bin': 'game 2.0\n'.repeat(100), 'data/level1.dat': 'level one, new\n' })
    republish()
  },
  'replay-timestamp'() {
    fs.copyFileSync(path.join(dir, 'first-timestamp.json'), path.join(repo, 'timestamp.json'))
  },
  'rollback-snapshot'() {
    const text = fs.readFileSync(path.join(repo, '1.snapshot.json'))
    makeTimestamp({ snapshotVersion: 1, snapshotText: text })
  },
  'rollback-targets'() {
    const text = fs.readFileSync(path.join(repo, '1.targets.json'))
    const snapshotText = makeSnapshot({ targetsVersion: 1, targetsText: text })
    makeTimestamp({ snapshotVersion: current.snapshot.version, snapshotText })
  },
  'rollback-root'() {
    // Root 1, replayed under the name of the next root.
    fs.copyFileSync(path.join(repo, '1.root.json'), path.join(repo, `${current.root.version + 1}.root.json`))
  },
  'expire-timestamp'() {
    makeTimestamp({ expires: days(-1), snapshotVersion: current.snapshot.version,
      snapshotText: fs.readFileSync(path.join(repo, `${current.snapshot.version}.snapshot.json`)) })
  },
  'expire-snapshot'() {
    const targetsText = fs.readFileSync(path.join(repo, `${current.targets.version}.targets.json`))
    const snapshotText = makeSnapshot({ expires: days(-1), targetsVersion: current.targets.version, targetsText })
    makeTimestamp({ snapshotVersion: current.snapshot.version, snapshotText })
  },
  'expire-targets'() {
    republish({ targets: { expires: days(-1) } })
  },
  'expire-root'() {
    makeRoot({ version: current.root.version + 1, expires: days(-1), signers: keys.root })
  },
  'below-threshold'() {
    makeRoot({ version: current.root.version + 1, signers: [keys.root[0]] })
  },
  'unknown-key'() {
    const stranger = newKey()
    makeTimestamp({ snapshotVersion: current.snapshot.version, signers: [stranger],
      snapshotText: fs.readFileSync(path.join(repo, `${current.snapshot.version}.snapshot.json`)) })
  },
  'mix-and-match'() {
    // The snapshot names targets 5 without its hash; what is served as 5.targets.json is the
    // (validly signed) targets 1 of another moment.
    fs.copyFileSync(path.join(repo, '1.targets.json'), path.join(repo, '5.targets.json'))
    const snapshotText = makeSnapshot({ targetsVersion: 5 })
    makeTimestamp({ snapshotVersion: current.snapshot.version, snapshotText })
  },
  'tamper-manifest'() {
    steps.publish()
    const m = JSON.parse(releases['2.0.0'].manifest)
    m.files[0].hash = sha256('evil')
    behaviour.manifest = JSON.stringify(m)
  },
  'tamper-file'() {
    steps.publish()
    behaviour.files['game.bin'] = 'game 2.0\n'.repeat(99) + 'evil 2.0\n'
  },
  'endless-timestamp'() {
    behaviour.stream = { name: 'timestamp.json', kind: 'endless' }
  },
  'trickle-timestamp'() {
    behaviour.stream = { name: 'timestamp.json', kind: 'trickle' }
  },
  // Metadata of each role nested 200,000 deep, as whoever answers for the repository can send
  // it: the root unsigned, the others named with their length and hash by a leaked online key.
  'nested-root'() {
    fs.writeFileSync(path.join(repo, `${current.root.version + 1}.root.json`), nested)
  },
  'nested-timestamp'() {
    // Within the little a timestamp may take.
    fs.writeFileSync(path.join(repo, 'timestamp.json'), nested.slice(0, 16000))
  },
  'nested-snapshot'() {
    fs.writeFileSync(path.join(repo, `${current.snapshot.version + 1}.snapshot.json`), nested)
    makeTimestamp({ snapshotVersion: current.snapshot.version + 1, snapshotText: nested })
  },
  'nested-targets'() {
    fs.writeFileSync(path.join(repo, `${current.targets.version + 1}.targets.json`), nested)
    const snapshotText = makeSnapshot({ targetsVersion: current.targets.version + 1, targetsText: nested })
    makeTimestamp({ snapshotVersion: current.snapshot.version, snapshotText })
  },
  'huge-snapshot'() {
    // A leaked timestamp key names a snapshot of 600 MB.
    makeTimestamp({ snapshotVersion: current.snapshot.version + 1, snapshotText: '{}', snapshotLength: 600e6 })
  },
  'nested-manifest'() {
    behaviour.manifest = nested
  },
  'rotate-root'() {
    const old = keys.root
    keys.root = [newKey(), newKey()]
    makeRoot({ version: current.root.version + 1, signers: [...old, ...keys.root] })
  },
  'rotate-root-new-keys-only'() {
    keys.root = [newKey(), newKey()]
    makeRoot({ version: current.root.version + 1, signers: keys.root })
  },
  'jump-timestamp'() {
    // A leaked timestamp key signs a far-future version.
    makeTimestamp({ version: 1000, snapshotVersion: current.snapshot.version,
      snapshotText: fs.readFileSync(path.join(repo, `${current.snapshot.version}.snapshot.json`)) })
  },
  'rotate-timestamp-key'() {
    // The owners answer with a new timestamp key; the timestamp starts over.
    keys.timestamp = [newKey()]
    makeRoot({ version: current.root.version + 1, signers: keys.root })
    addRelease('2.0.0', { 'game.bin': 'game 2.0\n'.repeat(100), 'data/level1.dat': 'level one, new\n' })
    republish({ timestamp: { version: 1 } })
  },
}

addRelease('1.0.0', { 'game.bin': 'game 1.0\n'.repeat(100), 'data/level1.dat': 'level one\n' })
fs.writeFileSync(path.join(dir, 'root.json'), makeRoot({ version: 1, signers: keys.root }))
fs.writeFileSync(path.join(dir, 'first-timestamp.json'), republish())

function send(res, status, body, type = 'application/octet-stream') {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) })
  res.end(body)
}

function serveStream(res, kind) {
  res.writeHead(200, { 'Content-Type': 'application/json' })
  if (kind === 'endless') {
    const block = Buffer.alloc(64 * 1024, 0x20)
    const more = () => { while (res.write(block)); }
    res.on('drain', more)
    res.on('error', () => {})
    more()
  } else {
    const timer = setInterval(() => res.write(' '), 200)
    res.on('close', () => clearInterval(timer))
  }
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x')
  if (req.method === 'POST' && url.pathname.startsWith('/step/')) {
    const step = steps[url.pathname.slice(6)]
    if (!step) return send(res, 404, 'no such step\n')
    step()
    return send(res, 200, 'done\n')
  }
  if (url.pathname.startsWith('/orvo/tuf/')) {
    const name = decodeURIComponent(url.pathname.slice(10))
    if (behaviour.stream && behaviour.stream.name === name) return serveStream(res, behaviour.stream.kind)
    const file = path.join(repo, name)
    if (name.includes('..') || !fs.existsSync(file)) return send(res, 404, 'not found\n')
    return send(res, 200, fs.readFileSync(file), 'application/json')
  }
  const release = releases[latest]
  if (url.pathname === '/orvo/updates/latest_version') {
    return send(res, 200, behaviour.manifest ?? release.manifest, 'application/json')
  }
  if (url.pathname === '/orvo/updates/files') {
    const p = url.searchParams.get('path')
    if (p === 'version.json') return send(res, 200, behaviour.manifest ?? release.manifest, 'application/json')
    const content = behaviour.files[p] ?? release.files[p]
    if (content === undefined) return send(res, 404, 'no such file\n')
    return send(res, 200, content)
  }
  send(res, 404, 'not found\n')
})
server.listen(0, '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${server.address().port}`)
})
