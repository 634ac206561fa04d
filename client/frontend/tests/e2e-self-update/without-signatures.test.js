// A launcher built without an update-signing key, against a service that signs nothing: the
// update is checked against the service's hashes alone, goes through, and says so in the log.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { cleanUpInstall, endLockHolder, nextAddress, openPage, sameProgram, startLauncher, writeSettings, sharedBrowserAndService } from '../e2e/launcher.js'

const UNKEYED = process.env.ORVO_CLIENT_EXE // this build has no signing key
const B = process.env.ORVO_LAUNCHER_B
const HELPER = process.env.ORVO_HELPER_EXE

const shared = sharedBrowserAndService({
  prepare: async (service) => {
    // No signing key in the service's data (the demo content made one): the release carries no
    // signature.
    fs.rmSync(path.join(service.data, 'signing.key'))
    const release = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-release-unsigned-'))
    for (const [name, from] of [['orvo-updater-client', B], ['update-helper', HELPER]]) {
      fs.copyFileSync(from, path.join(release, name))
      fs.chmodSync(path.join(release, name), 0o755)
    }
    fs.writeFileSync(path.join(release, 'CHANGELOG.md'), '# Launcher 0.2.0\n')
    service.tool(['publish', '--data', service.data, 'orvo-updater-client', '0.2.0-b', release])
    fs.rmSync(release, { recursive: true, force: true })
  },
})

describe('launcher self-update without signatures', () => {
  test('a build without a key installs the release the service names, checked by its hashes', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-unsigned-'))
    const inst = { dir, exe: path.join(dir, 'orvo-updater-client') }
    fs.copyFileSync(UNKEYED, inst.exe)
    fs.chmodSync(inst.exe, 0o755)
    fs.mkdirSync(path.join(dir, 'appdata'))
    fs.mkdirSync(path.join(dir, 'game'))
    writeSettings(inst, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': path.join(dir, 'game') })
    const version = path.join(shared.service.data, 'targets', 'orvo-updater-client', 'versions', '0.2.0-b')
    assert.equal(fs.existsSync(path.join(version, 'manifest.sig')), false)
    const addressFile = path.join(dir, 'address.txt')
    const launcher = startLauncher(inst, { env: { ORVO_BROWSER_ADDRESS_FILE: addressFile } })
    try {
      const first = await launcher.address
      const { page } = await openPage(shared.browser, first)
      const offer = page.getByRole('dialog', { name: 'Client Update Available' })
      await offer.getByRole('button', { name: 'Yes' }).click()
      assert.equal((await launcher.exited).code, 0)
      await page.close()
      await nextAddress(addressFile, first, 'the updated launcher started')
      assert.ok(sameProgram(inst.exe, B), 'the launcher is B')
      const log = fs.readFileSync(path.join(dir, 'log.json'), 'utf8')
      assert.match(log, /"level":"warn".*"message":"This build has no update signing key: launcher updates are checked against the service's hashes only"/)
      await endLockHolder(inst, 'the updated launcher ended')
    } finally {
      await cleanUpInstall(inst, launcher)
    }
  })
})
