import { test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeInstallDir, openPage, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

const shared = sharedBrowserAndService()

test('the launch button follows the game: missing, ready, running, ended', async () => {
  const install = makeInstallDir()
  const game = path.join(install.dir, 'game')
  fs.mkdirSync(game)
  writeSettings(install, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': game })
  await withLauncher(install, {}, async (launcher) => {
    const { page, consoleErrors } = await openPage(shared.browser, await launcher.address)
    const button = page.getByRole('button', { name: 'Launch Game' })
    await button.waitFor()
    // No executable: disabled, and no event will change that.
    await page.waitForTimeout(300)
    assert.equal(await button.isDisabled(), true)

    fs.writeFileSync(path.join(game, 'tolvenar.exe'), '#!/bin/sh\necho started\nsleep 1.5\necho done\n', { mode: 0o755 })
    // The page asks again only when it is entered again.
    await page.evaluate(() => window.navigateToPath('/config-settings'))
    await page.evaluate(() => window.navigateToPath('/landing'))
    await waitFor(async () => !(await button.isDisabled()), { what: 'enabled once installed' })

    await button.click()
    await waitFor(async () => await button.isDisabled(), { what: 'disabled while running' })
    // Entering the page during the run shows it disabled too.
    await page.evaluate(() => window.navigateToPath('/config-settings'))
    await page.evaluate(() => window.navigateToPath('/landing'))
    await page.waitForTimeout(200)
    assert.equal(await page.getByRole('button', { name: 'Launch Game' }).isDisabled(), true)
    await waitFor(async () => !(await page.getByRole('button', { name: 'Launch Game' }).isDisabled()), {
      what: 'enabled by the end event',
      timeout: 15000,
    })
    const log = fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8')
    assert.match(log, /"output":"stdout","time":"[^"]+","message":"started\\n"/)
    assert.deepEqual(consoleErrors, [])
    await page.close()
  })
})
