import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { cleanUpInstall, endLockHolder, lockHolder, nextAddress, openPage, sameProgram, startLauncher, waitFor, writeSettings, sharedBrowserAndService } from '../e2e/launcher.js'

const A = process.env.ORVO_LAUNCHER_A
const B = process.env.ORVO_LAUNCHER_B
const HELPER = process.env.ORVO_HELPER_EXE

const shared = sharedBrowserAndService({
  prepare: async (service) => {
    // The launcher release B, signed with the key that builds A and B trust.
    fs.copyFileSync(process.env.ORVO_SIGNING_KEY, path.join(service.data, 'signing.key'))
    const release = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-release-b-'))
    fs.copyFileSync(B, path.join(release, 'orvo-updater-client'))
    fs.chmodSync(path.join(release, 'orvo-updater-client'), 0o755)
    fs.copyFileSync(HELPER, path.join(release, 'update-helper'))
    fs.chmodSync(path.join(release, 'update-helper'), 0o755)
    fs.writeFileSync(path.join(release, 'CHANGELOG.md'), '# Launcher 0.2.0\n\nRelease *B* notes.\n')
    service.tool(['publish', '--data', service.data, 'orvo-updater-client', '0.2.0-b', release])
    fs.rmSync(release, { recursive: true, force: true })
  },
})

function install() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-self-update-'))
  const exe = path.join(dir, 'orvo-updater-client')
  fs.copyFileSync(A, exe)
  fs.chmodSync(exe, 0o755)
  fs.writeFileSync(path.join(dir, 'CHANGELOG.md'), '# Launcher 0.1.0\n')
  fs.mkdirSync(path.join(dir, 'appdata'))
  fs.mkdirSync(path.join(dir, 'game'))
  const inst = { dir, exe }
  writeSettings(inst, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': path.join(dir, 'game') })
  return inst
}

function tempFolders() {
  return new Set(fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('orvo-update') && !n.startsWith('orvo-update-')))
}

// Answers the offer with a button, or with Enter, which presses the default button ("Yes").
async function answerUpdate(address, answer) {
  const { page } = await openPage(shared.browser, address)
  const dialog = page.getByRole('dialog', { name: 'Client Update Available' })
  await dialog.getByText('Do you want to update and restart the launcher?').waitFor()
  if (answer === 'Enter') {
    const yes = dialog.getByRole('button', { name: 'Yes' })
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Yes')
    assert.equal(await yes.evaluate((b) => b === document.activeElement), true)
    await page.keyboard.press('Enter')
  } else {
    await dialog.getByRole('button', { name: answer }).click()
  }
  return page
}

describe('launcher self-update', () => {
  test('A updates to B through the helper; B offers its changelog and holds the lock', async () => {
    const inst = install()
    const addressFile = path.join(inst.dir, 'address.txt')
    const before = tempFolders()
    const launcherA = startLauncher(inst, { env: { ORVO_BROWSER_ADDRESS_FILE: addressFile } })
    try {
      const firstAddress = await launcherA.address
      const page = await answerUpdate(firstAddress, 'Enter')
      const { code } = await launcherA.exited
      assert.equal(code, 0)
      await page.close()
      // The helper starts B, which tells its new address.
      const { page: pageB } = await openPage(shared.browser, await nextAddress(addressFile, firstAddress, 'launcher B started'))
      const offer = pageB.getByRole('dialog', { name: 'Show Changelog' })
      await offer.getByRole('button', { name: 'Yes' }).click()
      await pageB.locator('[data-test=changelog]', { hasText: 'Release B notes.' }).waitFor()
      assert.ok(sameProgram(inst.exe, B), 'the launcher is B')
      const pid = lockHolder(inst)
      assert.notEqual(pid, launcherA.child.pid)
      assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), inst.exe)
      await waitFor(() => [...tempFolders()].every((n) => before.has(n)), { what: 'temporary folder removed' })
      assert.match(fs.readFileSync(path.join(inst.dir, 'update-helper.log'), 'utf8'), /"message":"Started the updated launcher"/)
      await pageB.close()
      await endLockHolder(inst, 'B ended')
    } finally {
      await cleanUpInstall(inst, launcherA)
    }
  })

  test('a failing helper step restores A byte for byte and starts it again', async () => {
    const inst = install()
    // A folder where the new helper must go makes the last step fail (the helper replaces in name
    // order), after the changelog and the launcher were replaced.
    fs.mkdirSync(path.join(inst.dir, 'update-helper'))
    fs.writeFileSync(path.join(inst.dir, 'update-helper', 'keep'), 'x')
    const addressFile = path.join(inst.dir, 'address.txt')
    const launcherA = startLauncher(inst, { env: { ORVO_BROWSER_ADDRESS_FILE: addressFile } })
    try {
      const firstAddress = await launcherA.address
      const page = await answerUpdate(firstAddress, 'Yes')
      assert.equal((await launcherA.exited).code, 0)
      await page.close()
      const againAddress = await nextAddress(addressFile, firstAddress, 'launcher A started again')
      assert.ok(sameProgram(inst.exe, A), 'the launcher is A again')
      assert.equal(fs.readFileSync(path.join(inst.dir, 'CHANGELOG.md'), 'utf8'), '# Launcher 0.1.0\n')
      const steps = fs.readFileSync(path.join(inst.dir, 'update-helper.log'), 'utf8').trim().split('\n').map((l) => JSON.parse(l))
        .filter((e) => e.message === 'Replaced file' || e.message.startsWith('Update failed'))
        .map((e) => e.file ?? e.message)
      assert.deepEqual(steps, ['CHANGELOG.md', 'orvo-updater-client', 'Update failed, restoring the previous launcher'])
      // A, started without the flag, offers the update again; this time the answer is No.
      const again = await answerUpdate(againAddress, 'No')
      await again.getByRole('button', { name: 'Launch Game' }).waitFor()
      assert.equal(await again.getByRole('dialog', { name: 'Show Changelog' }).count(), 0)
      await again.close()
      await endLockHolder(inst, 'A ended')
    } finally {
      await cleanUpInstall(inst, launcherA)
    }
  })
})
