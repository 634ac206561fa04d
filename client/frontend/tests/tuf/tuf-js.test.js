// tuf-js (npm), configured with the root our admin tool made, takes our running service for a TUF
// repository, over plain HTTP and over TLS: it refreshes the metadata and downloads a game release's
// and a launcher release's manifest through its own checks; a game file from the update route then
// matches the manifest it verified.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { makeCertificates, startService } from '../e2e/launcher.js'

const client = path.join(import.meta.dirname, 'tuf-js-client.mjs')

function tufJs(service, env = {}, { expectFailure = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-tuf-js-'))
  fs.mkdirSync(path.join(dir, 'metadata'))
  fs.mkdirSync(path.join(dir, 'targets'))
  fs.copyFileSync(path.join(service.data, 'tuf', 'metadata', '1.root.json'), path.join(dir, 'metadata', 'root.json'))
  const r = spawnSync(process.execPath, [client, service.url, path.join(dir, 'metadata'), path.join(dir, 'targets'),
    'tolvenar/1.2.0/version.json', 'orvo-updater-client/0.1.0-1/version.json'], {
    encoding: 'utf8', env: { ...process.env, ...env },
  })
  fs.rmSync(dir, { recursive: true, force: true })
  if (expectFailure) return r
  assert.equal(r.status, 0, r.stderr)
  return JSON.parse(r.stdout)
}

// A GET with the API key, trusting `ca` for TLS.
function get(url, key, ca) {
  const proto = url.startsWith('https:') ? https : http
  return new Promise((resolve, reject) => {
    proto.get(url, { headers: { 'X-API-Key': key }, ca: ca && fs.readFileSync(ca) }, (res) => {
      const parts = []
      res.on('data', (d) => parts.push(d))
      res.on('end', () => resolve(Buffer.concat(parts)))
    }).on('error', reject)
  })
}

async function checkAgainst(service, ca) {
  const verified = tufJs(service, ca ? { NODE_EXTRA_CA_CERTS: ca } : {})
  const game = JSON.parse(verified['tolvenar/1.2.0/version.json'])
  const launcher = JSON.parse(verified['orvo-updater-client/0.1.0-1/version.json'])
  assert.equal(game.version, '1.2.0')
  assert.equal(launcher.version, '0.1.0-1')
  // What the update route serves is what tuf-js verified.
  const latest = await get(`${service.url}/orvo/updates/latest_version?target=tolvenar`, service.key, ca)
  assert.equal(latest.toString(), verified['tolvenar/1.2.0/version.json'])
  const entry = game.files.find((f) => f.path === 'tolvenar.exe')
  const bytes = await get(`${service.url}/orvo/updates/files?path=${encodeURIComponent(entry.path)}&target=tolvenar`,
    service.key, ca)
  assert.equal(crypto.createHash('sha256').update(bytes).digest('hex'), entry.hash)
}

describe('tuf-js against our service', () => {
  let data
  before(() => {
    data = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-tuf-js-service-'))
  })
  after(() => fs.rmSync(data, { recursive: true, force: true }))

  const signed = (dir, tool) => {
    if (fs.existsSync(path.join(dir, 'tuf'))) return
    tool(['demo', '--data', dir, '--launcher-version', '0.1.0-1'])
    tool(['tuf', 'init', '--data', dir, '--keys-out', path.join(dir, '..', path.basename(dir) + '-offline-keys')])
  }

  test('over plain HTTP', async () => {
    const service = await startService({ data, prepare: signed })
    try {
      await checkAgainst(service)
      // Its checks are real: a stored manifest changed by one byte is refused.
      const stored = path.join(data, 'tuf', 'targets', 'tolvenar', '1.2.0')
      const file = path.join(stored, fs.readdirSync(stored)[0])
      const original = fs.readFileSync(file)
      fs.writeFileSync(file, Buffer.concat([original.subarray(0, original.length - 1), Buffer.from(' ')]))
      const refused = tufJs(service, {}, { expectFailure: true })
      fs.writeFileSync(file, original)
      assert.notEqual(refused.status, 0)
      assert.match(refused.stderr, /hash|length/i)
    } finally {
      await service.stop()
    }
  })

  // The online snapshot key signs a staged rollout's live state beside what the snapshot
  // standardly holds; tuf-js takes such a snapshot as any other.
  test('with a staged rollout that the online keys paused', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-tuf-js-rollout-'))
    const keys = path.join(dir, '..', path.basename(dir) + '-offline-keys')
    const release = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-tuf-js-release-'))
    fs.writeFileSync(path.join(release, 'tolvenar.exe'), 'a newer game\n')
    const service = await startService({
      data: dir,
      prepare: (d, tool) => {
        signed(d, tool)
        tool(['publish', '--data', d, '--targets-key', path.join(keys, 'targets.key'), '--percent', '10', 'tolvenar', '1.3.0', release])
        tool(['release', 'pause', '--data', d, 'tolvenar', '--channel', 'live'])
      },
    })
    try {
      const metadata = path.join(dir, 'tuf', 'metadata')
      const newest = Math.max(...fs.readdirSync(metadata).filter((f) => f.endsWith('.snapshot.json')).map((f) => parseInt(f, 10)))
      const snapshot = JSON.parse(fs.readFileSync(path.join(metadata, `${newest}.snapshot.json`), 'utf8'))
      assert.deepEqual(snapshot.signed.rollouts, { 'tolvenar/live': { paused: true, percent: 10, version: '1.3.0' } })
      await checkAgainst(service)
    } finally {
      await service.stop()
      for (const d of [dir, keys, release]) fs.rmSync(d, { recursive: true, force: true })
    }
  })

  test('over TLS, trusting the operator\'s authority', async () => {
    const certificates = makeCertificates()
    const service = await startService({ data, prepare: signed,
      extraArgs: ['--tls-cert', certificates.cert, '--tls-key', certificates.key] })
    try {
      assert.match(service.url, /^https:/)
      await checkAgainst(service, certificates.ca)
    } finally {
      await service.stop()
      fs.rmSync(certificates.dir, { recursive: true, force: true })
    }
  })
})
