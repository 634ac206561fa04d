import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeInstallDir, openPage, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

const shared = sharedBrowserAndService()

async function logText(page) {
  return page.getByLabel('Update Log').inputValue()
}

describe('updates page against the real service', () => {
  test('from no game to the demo release, then up to date', async () => {
    const install = makeInstallDir()
    const game = path.join(install.dir, 'game')
    writeSettings(install, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': game })
    fs.writeFileSync(path.join(install.dir, 'CHANGELOG.md'), '# Launcher notes\n\nThe *launcher* changed.\n')
    await withLauncher(install, {}, async (launcher) => {
      const { page, consoleErrors } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/game-client-updating'))
      // The game folder is missing: the core asks, and the answer creates it.
      const question = page.getByRole('dialog', { name: 'Game folder not found' })
      await question.getByRole('button', { name: 'Yes' }).click()
      await waitFor(() => fs.existsSync(game), { what: 'game folder' })
      await page.locator('[data-test=current-version]', { hasText: 'NA' }).waitFor()
      assert.equal(await page.locator('[data-test=latest-version]').innerText(), 'Unknown')
      const check = page.getByRole('button', { name: 'Check for Updates' })
      const update = page.getByRole('button', { name: 'Update', exact: true })
      assert.equal(await update.isDisabled(), true)

      await check.click()
      await waitFor(async () => (await logText(page)).includes('New version available: 1.2.0\n'), { what: 'new version' })
      assert.equal(await logText(page), 'Checking for updates...\nConnected to update server\nNew version available: 1.2.0\n')
      await waitFor(async () => !(await update.isDisabled()), { what: 'update enabled' })
      assert.match(await update.getAttribute('class'), /bg-positive/)

      await update.click()
      await page.locator('[data-test=changelog]', { hasText: 'Glass Dunes' }).waitFor()
      await page.getByRole('tab', { name: 'Update Log' }).click()
      const log = await logText(page)
      assert.equal(
        log.slice(log.indexOf('Starting update...')),
        'Starting update...\nList of files to update generated\nStarting update...\n' +
          'CHANGELOG.md... DONE!\ndata/maps/glass-dunes.map... DONE!\ndata/maps/harbor.map... DONE!\n' +
          'data/textures/sky.bin... DONE!\ndocs/read me.txt... DONE!\ntolvenar.exe... DONE!\n' +
          'Downloading version.json... DONE!\nUpdate completed successfully!\n',
      )
      assert.equal(await page.locator('[data-test=current-version]').innerText(), '1.2.0')
      assert.equal(await page.locator('[data-test=latest-version]').innerText(), '1.2.0')
      assert.equal(await update.isDisabled(), true)
      assert.equal(fs.statSync(path.join(game, 'tolvenar.exe')).mode & 0o777, 0o755)

      await check.click()
      await waitFor(async () => (await logText(page)).endsWith('Game client is up to date.\n'), { what: 'up to date' })
      assert.equal(await update.isDisabled(), true)

      // The launcher's changelog through the route query; the query then leaves the address.
      await page.evaluate(() => window.navigateToPath('/landing'))
      await page.evaluate(() => window.navigateToPath('/game-client-updating?showChangelog=launcher'))
      await page.locator('[data-test=changelog]', { hasText: 'Launcher notes' }).waitFor()
      assert.equal(await page.locator('[data-test=changelog] em').innerText(), 'launcher')
      await waitFor(() => page.url().endsWith('#/game-client-updating'), { what: 'query removed' })
      assert.deepEqual(consoleErrors, [])
      await page.close()
    })
  })

  test('a failed update and a second attempt show each progress text once', async () => {
    const install = makeInstallDir()
    const game = path.join(install.dir, 'game')
    fs.mkdirSync(game)
    writeSettings(install, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': game })
    // A folder where a file must go makes the first attempt fail part-way.
    fs.mkdirSync(path.join(game, 'docs', 'read me.txt'), { recursive: true })
    fs.writeFileSync(path.join(game, 'docs', 'read me.txt', 'blocker'), 'x')
    await withLauncher(install, {}, async (launcher) => {
      const { page } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/game-client-updating'))
      const check = page.getByRole('button', { name: 'Check for Updates' })
      await waitFor(async () => !(await check.isDisabled()), { what: 'check enabled' })
      await check.click()
      await waitFor(async () => (await logText(page)).includes('Error checking for updates: '), { what: 'check fails on the folder' })
      fs.rmSync(path.join(game, 'docs'), { recursive: true })
      await check.click()
      await waitFor(async () => (await logText(page)).includes('New version available: 1.2.0'), { what: 'new version' })
      // Break the next write: a read-only folder cannot take the file (as root, a folder in the way).
      fs.mkdirSync(path.join(game, 'tolvenar.exe'))
      fs.writeFileSync(path.join(game, 'tolvenar.exe', 'x'), 'x')
      const update = page.getByRole('button', { name: 'Update', exact: true })
      await update.click()
      await waitFor(async () => (await logText(page)).includes('Error updating: '), { what: 'failed update' })
      fs.rmSync(path.join(game, 'tolvenar.exe'), { recursive: true })
      await update.click()
      await waitFor(async () => (await logText(page)).includes('Update completed successfully!'), { what: 'second update' })
      const log = await logText(page)
      const second = log.slice(log.lastIndexOf('List of files to update generated'))
      for (const piece of ['CHANGELOG.md... ', 'tolvenar.exe... ', 'Downloading version.json... ']) {
        assert.equal(second.split(piece).length - 1, 1, `${piece} once in ${second}`)
      }
      await page.close()
    })
  })
})
