import { test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeInstallDir, openPage, startService, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

const shared = sharedBrowserAndService()

test('the launch button follows the game: missing, ready, running, ended', async () => {
  const install = makeInstallDir()
  const game = path.join(install.dir, 'game')
  fs.mkdirSync(game)
  writeSettings(install, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': game })
  await withLauncher(install, {}, async (launcher) => {
    const { page, consoleErrors, answers } = await openPage(shared.browser, await launcher.address)
    const button = page.getByRole('button', { name: 'Launch Game' })
    const readiness = () => answers('App.GameIsReady')
    // The button starts disabled; only the core's answer tells that it stays so.
    await waitFor(() => readiness().length === 1, { what: 'the first readiness answer' })
    assert.deepEqual(readiness()[0].result, false)
    assert.equal(await button.isDisabled(), true)

    // The game runs until the test lets it end, or its folder is gone.
    const release = path.join(install.dir, 'let-the-game-end')
    fs.writeFileSync(path.join(game, 'tolvenar.exe'), `#!/bin/sh\necho started\nwhile [ ! -e '${release}' ] && [ -d '${game}' ]; do sleep 0.05; done\necho done\n`, { mode: 0o755 })
    // The page asks again only when it is entered again.
    await page.evaluate(() => window.navigateToPath('/config-settings'))
    await page.evaluate(() => window.navigateToPath('/landing'))
    await waitFor(async () => !(await button.isDisabled()), { what: 'enabled once installed' })
    assert.deepEqual(readiness().map((a) => a.result), [false, true])

    await button.click()
    await waitFor(async () => await button.isDisabled(), { what: 'disabled while running' })
    // Entering the page during the run shows it disabled too, by the core's answer.
    await page.evaluate(() => window.navigateToPath('/config-settings'))
    await page.evaluate(() => window.navigateToPath('/landing'))
    await waitFor(() => readiness().length === 3, { what: 'the readiness answer during the run' })
    assert.equal(readiness()[2].result, false)
    assert.equal(await button.isDisabled(), true)
    fs.writeFileSync(release, '')
    await waitFor(async () => !(await button.isDisabled()), { what: 'enabled by the end event' })
    const log = fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8')
    assert.match(log, /"output":"stdout","time":"[^"]+","message":"started\\n"/)
    assert.deepEqual(consoleErrors, [])
    await page.close()
  })
})

// A game the launcher installed that crashes reaches the service's release health as a crash of
// its release, with its signal; the player declines the crash report, which goes nowhere.
test('a crashed game counts as a crash of its release, with its signal', async () => {
  const service = await startService()
  try {
    const install = makeInstallDir()
    const game = path.join(install.dir, 'game')
    writeSettings(install, { server: service.url, 'secret-key': service.key, 'game-folder': game, 'auto-update': true })
    await withLauncher(install, {}, async (launcher) => {
      const { page } = await openPage(shared.browser, await launcher.address)
      const button = page.getByRole('button', { name: 'Launch Game' })
      await waitFor(async () => !(await button.isDisabled()), { timeout: 30000, what: 'the game installed' })
      fs.writeFileSync(path.join(game, 'tolvenar.exe'), '#!/bin/sh\nkill -SEGV $$\n', { mode: 0o755 })
      await button.click()
      const ask = page.getByRole('dialog', { name: 'Send crash report?' })
      await ask.getByRole('button', { name: 'No' }).click()
      const health = () => service.tool(['releases', 'health', '--data', service.data, 'tolvenar'])
      await waitFor(() => /\n {2}crash signals +SIGSEGV 1\n/.test(health()), { timeout: 30000, what: 'the crash counted' }).catch((e) => {
        throw new Error(`${e.message}:\n${health()}`)
      })
      assert.match(health(), /\n {2}sessions +1\n/)
      assert.equal(service.tool(['crashes', 'list', '--data', service.data]), '', 'no crash report was sent')
      await page.close()
    })
  } finally {
    await service.stop()
  }
})
