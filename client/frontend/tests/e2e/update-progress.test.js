import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { makeInstallDir, openPage, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

const BIG = 3 * 1024 * 1024
const bigContent = crypto.randomBytes(BIG)

// A release large enough to watch: the player's speed limit stretches its download over seconds.
const shared = sharedBrowserAndService({
  prepare: async (service) => {
    const release = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-e2e-release-'))
    fs.mkdirSync(path.join(release, 'data'))
    fs.writeFileSync(path.join(release, 'data', 'big.pak'), bigContent)
    fs.writeFileSync(path.join(release, 'notes.txt'), 'small\n')
    fs.writeFileSync(path.join(release, 'CHANGELOG.md'), '# 2.0\n')
    service.tool(['publish', '--data', service.data, 'tolvenar', '2.0.0', release])
    fs.rmSync(release, { recursive: true, force: true })
  },
})

// The log, a tab away from the changelog a finished update turns to: the tab is chosen before
// each reading, and a reading that the turn overtook comes back empty for the caller to repeat.
async function logText(page) {
  await page.getByRole('tab', { name: 'Update Log' }).click()
  return page.getByLabel('Update Log').inputValue({ timeout: 2000 }).catch(() => '')
}

// A finished update shows the game's changelog; the log is then one tab away.
async function afterUpdate(page) {
  await page.locator('[data-test=changelog]').waitFor({ timeout: 30000 })
  await page.getByRole('tab', { name: 'Update Log' }).click()
  await page.getByLabel('Update Log').waitFor()
}

describe('update progress, Cancel and Verify files against the real service', () => {
  test('the bar and its figures move, Cancel keeps what arrived, the next update ends it, Verify finds a change', { timeout: 120000 }, async () => {
    const install = makeInstallDir()
    const game = path.join(install.dir, 'game')
    fs.mkdirSync(game)
    writeSettings(install, {
      server: shared.service.url,
      'secret-key': shared.service.key,
      'game-folder': game,
      'download-speed-limit': 512,
    })
    await withLauncher(install, {}, async (launcher) => {
      const { page, consoleErrors } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/game-client-updating'))
      const check = page.getByRole('button', { name: 'Check for Updates' })
      const update = page.getByRole('button', { name: 'Update', exact: true })
      const bar = page.locator('[data-test=update-bar]')
      const figures = page.locator('[data-test=update-figures]')
      await waitFor(async () => !(await check.isDisabled()), { what: 'check enabled' })
      await check.click()
      await waitFor(async () => (await logText(page)).includes('New version available: 2.0.0'), { what: 'new version' })

      await update.click()
      await bar.waitFor()
      // Two readings of the bar: determinate, and moving with the bytes.
      const reading = async () => Number((await bar.getAttribute('aria-valuenow')) ?? 0)
      const first = await waitFor(async () => {
        const v = await reading()
        return v > 0.05 ? v : null
      }, { what: 'the bar moving' })
      await waitFor(async () => (await reading()) > first + 0.05, { what: 'the bar moving on' })
      // The rate and the time left join the figures once a second of transfer has been seen.
      const line = await waitFor(async () => {
        const text = await figures.innerText()
        return text.includes('/s') ? text : null
      }, { what: 'the rate' })
      assert.match(await page.locator('[data-test=update-plan]').innerText(), /^3\.0 MiB to download · 3\.0 MiB to write · [\d.]+ (MiB|GiB|TiB) free on the drive$/)
      assert.match(line, /^[\d.]+ (B|KiB|MiB) of 3\.0 MiB · \d of 3 files · [\d.]+ (B|KiB|MiB)\/s · \d+ s left$/)

      await page.getByRole('button', { name: 'Cancel' }).click()
      await waitFor(async () => (await logText(page)).includes('Update cancelled; what was downloaded is kept for the next update.'), { what: 'cancelled' })
      assert.equal(await bar.count(), 0)
      // Nothing half-written in place; the bytes that arrived wait beside it.
      assert.equal(fs.existsSync(path.join(game, 'data', 'big.pak')), false)
      const partial = fs.readdirSync(path.join(game, 'data')).filter((n) => n.includes('.orvo-resume-'))
      assert.equal(partial.length, 1)
      const kept = fs.statSync(path.join(game, 'data', partial[0])).size
      assert.ok(kept > 0 && kept < BIG, `kept ${kept}`)

      // The next update continues from there.
      await update.click()
      await afterUpdate(page)
      assert.match(await logText(page), /Update completed successfully!\n/)
      assert.deepEqual(fs.readFileSync(path.join(game, 'data', 'big.pak')), bigContent)
      assert.match(shared.service.log(), new RegExp(`"range":"bytes=${kept}-`))

      // A file changed behind the launcher's back, its size and time kept.
      const notes = path.join(game, 'notes.txt')
      const { mtime } = fs.statSync(notes)
      fs.writeFileSync(notes, 'SMALL\n')
      fs.utimesSync(notes, mtime, mtime)
      const verify = page.getByRole('button', { name: 'Verify files' })
      await verify.click()
      await waitFor(async () => (await logText(page)).includes('1 file differs from version 2.0.0; "Update" downloads it.'), { what: 'verify finds the change' })
      assert.equal(await update.isDisabled(), false)
      await update.click()
      // The changelog of the update before may still be showing: the log tells when this one ended.
      await waitFor(async () => (await logText(page)).split('Update completed successfully!').length === 3, { what: 'the second update done' })
      assert.equal(fs.readFileSync(notes, 'utf8'), 'small\n')
      await verify.click()
      await waitFor(async () => (await logText(page)).includes('All files match version 2.0.0.'), { what: 'verify clean' })
      assert.equal(await update.isDisabled(), true)
      assert.deepEqual(consoleErrors, [])
      await page.close()
    })
  })
})
