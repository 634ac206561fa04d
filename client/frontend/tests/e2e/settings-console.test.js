import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeInstallDir, openPage, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

const shared = sharedBrowserAndService({
  extraArgs: ['--heartbeat', '1', '--game-server-cmd', 'echo "server up"; i=0; while true; do i=$((i+1)); echo "tick $i"; sleep 0.3; done'],
})

function settingsFile(install) {
  return path.join(install.dir, 'appdata', 'orvo-updater-client', 'config.toml')
}

describe('settings page', () => {
  test('load, check, pick, reveal, save and refuse', async () => {
    const install = makeInstallDir()
    const game = path.join(install.dir, 'game')
    const other = path.join(install.dir, 'other-game')
    fs.mkdirSync(game)
    fs.mkdirSync(other)
    writeSettings(install, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': game, 'Custom-Key': 'kept' })
    await withLauncher(install, {}, async (launcher) => {
      const { page } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/config-settings'))
      const server = page.getByLabel('Server Address')
      await waitFor(async () => (await server.inputValue()) === shared.service.url, { what: 'settings loaded' })
      assert.equal(await page.getByLabel('Game Install Directory').inputValue(), game)
      assert.equal(await page.getByLabel('Game Command').inputValue(), 'tolvenar.exe')

      const key = page.getByLabel('Secret Authentication Key')
      assert.equal(await key.getAttribute('type'), 'password')
      await page.getByRole('button', { name: 'Show key' }).click()
      assert.equal(await key.getAttribute('type'), 'text')
      assert.equal(await key.inputValue(), shared.service.key)

      await page.getByText('Debug Information').click()
      const info = await page.getByLabel('System Information').inputValue()
      assert.match(info, /^\{\n {4}"hostname": ".*",\n {4}"os": "linux",\n {4}"arch": "amd64"\n\}$/)

      await page.getByLabel('Log Level').click()
      assert.deepEqual(await page.locator('.q-menu .q-item').allInnerTexts(), ['trace', 'debug', 'info', 'warn', 'error', 'fatal', 'panic'])
      await page.locator('.q-menu .q-item', { hasText: 'warn' }).click()

      // The folder picker of the browser shell: a dialog in the page.
      await page.getByRole('button', { name: 'Choose game folder' }).click()
      const picker = page.getByRole('dialog', { name: 'Select a folder' })
      await picker.getByLabel('Folder').fill(other)
      await picker.getByRole('button', { name: 'Select' }).click()
      await waitFor(async () => (await page.getByLabel('Game Install Directory').inputValue()) === other, { what: 'picked folder' })

      await server.fill('')
      await page.getByText('Field is required').first().waitFor()
      await server.fill(shared.service.url)
      await page.getByLabel('Log File').fill('stdout')
      await page.getByRole('button', { name: 'Save Settings' }).click()
      await waitFor(() => fs.readFileSync(settingsFile(install), 'utf8').includes("log-level = 'warn'"), { what: 'saved' })
      const saved = fs.readFileSync(settingsFile(install), 'utf8')
      assert.match(saved, /log-path = 'stdout'/)
      assert.match(saved, /game-folder = '.*other-game'/)
      assert.match(saved, /secret-key = 'orvo-protected-v1:/)
      assert.ok(!saved.includes(shared.service.key), 'the key is stored sealed')
      assert.match(saved, /custom-key = 'kept'/)
      assert.equal(await page.getByRole('dialog').count(), 0, 'a successful save shows nothing')

      await page.getByLabel('Game Install Directory').fill(path.join(install.dir, 'missing'))
      await page.getByRole('button', { name: 'Save Settings' }).click()
      const refused = page.getByRole('dialog', { name: 'Error saving configuration' })
      await refused.getByText(`Game folder does not exist at ${path.join(install.dir, 'missing')}`).waitFor()
      await refused.getByRole('button', { name: 'Ok' }).click()
      assert.match(fs.readFileSync(settingsFile(install), 'utf8'), /other-game/)
      await page.close()
    })
  })
})

describe('server control page', () => {
  test('start, watch, stop, answer heartbeats, and start afresh on return', async () => {
    const install = makeInstallDir()
    fs.mkdirSync(path.join(install.dir, 'game'))
    writeSettings(install, {
      server: shared.service.url,
      'websocket-server': shared.service.url.replace('http', 'ws'),
      'secret-key': shared.service.key,
      'game-folder': path.join(install.dir, 'game'),
    })
    await withLauncher(install, {}, async (launcher) => {
      const { page, consoleErrors } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/server-control'))
      const status = page.locator('[data-test=server-status]')
      await waitFor(async () => (await status.innerText()) === 'Stopped', { what: 'stopped' })
      assert.equal(await status.evaluate((e) => getComputedStyle(e).color), 'rgb(244, 67, 54)')
      const output = page.getByLabel('Server Output')

      await page.getByRole('button', { name: 'Start Server' }).click()
      await waitFor(async () => (await status.innerText()) === 'Running', { what: 'running' })
      assert.equal(await status.evaluate((e) => getComputedStyle(e).color), 'rgb(76, 175, 80)')
      await waitFor(async () => (await output.inputValue()).includes('tick 3\n'), { what: 'server lines' })
      const text = await output.inputValue()
      assert.ok(text.startsWith('Sending start request to server...\n'), text)
      assert.ok(text.includes('Server response: Server started\n'), text)
      assert.ok(text.includes('server up\ntick 1\n'), text)

      // The service sends a binary heartbeat every second; each gets one empty answer, never two.
      const answers = () => shared.service.log().match(/"bytes":\d+,"time":"[^"]+","message":"Heartbeat answered"/g) || []
      await waitFor(() => answers().length >= 2, { what: 'heartbeats answered' })
      const log = shared.service.log()
      const sent = (log.match(/"message":"Heartbeat sent"/g) || []).length
      const answered = answers()
      assert.ok(answered.length <= sent, `${answered.length} answers to ${sent} heartbeats`)
      assert.ok(answered.every((a) => a.startsWith('"bytes":0,')))

      await page.getByRole('button', { name: 'Stop Server' }).click()
      await waitFor(async () => (await status.innerText()) === 'Stopped', { what: 'stopped again' })
      await waitFor(async () => (await output.inputValue()).includes('Server response: Server stopped\n'), { what: 'stop answer' })

      await page.evaluate(() => window.navigateToPath('/landing'))
      await page.evaluate(() => window.navigateToPath('/server-control'))
      await page.locator('[data-test=server-status]').waitFor()
      assert.equal(await page.getByLabel('Server Output').inputValue(), '')
      assert.deepEqual(consoleErrors.filter((e) => !e.includes('WebSocket')), [])
      await page.close()
    })
  })
})
