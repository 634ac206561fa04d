import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { startControlStandIn } from './control-stand-in.js'
import { makeInstallDir, openPage, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

const shared = sharedBrowserAndService({
  // A private beta of the game beside the demo's live release.
  prepare: async (service) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-e2e-beta-'))
    fs.writeFileSync(path.join(folder, 'tolvenar.exe'), 'beta\n')
    service.tool(['publish', '--data', service.data, '--channel', 'beta', '--private', 'tolvenar', '9.9-beta', folder])
  },
  extraArgs: ['--heartbeat', '1', '--log-level', 'debug', '--game-server-cmd', 'echo "server up"; i=0; while true; do i=$((i+1)); echo "tick $i"; sleep 0.3; done'],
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
    fs.writeFileSync(path.join(other, 'version.json'), '{"version":"7.7","files":[]}')
    writeSettings(install, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': game, 'Custom-Key': 'kept', 'download-speed-limit': 300 })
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
      const limit = page.getByLabel('Download Speed Limit (KiB/s, 0 for none)')
      assert.equal(await limit.inputValue(), '300')
      await limit.fill('2048')
      const parallel = page.getByLabel('Parallel Downloads (1 to 16)')
      assert.equal(await parallel.inputValue(), '4')
      await parallel.fill('6')
      // The channels this key may see, a private beta among them.
      await page.getByLabel('Release Channel').click()
      // The menu's items are there before their texts show, while it opens.
      const listed = async () => (await page.locator('.q-menu .q-item').allInnerTexts()).join('|')
      await waitFor(async () => (await listed()) === 'live|beta (private)', { what: 'the channels listed' }).catch(async (e) => {
        throw new Error(`${e.message}: ${await listed()}`)
      })
      await page.locator('.q-menu .q-item', { hasText: 'beta' }).click()
      // Statistics are shared unless the player says otherwise.
      const share = page.getByRole('switch', { name: 'Share anonymous update and play statistics' })
      assert.equal(await share.getAttribute('aria-checked'), 'true')
      await share.click()
      await page.getByRole('button', { name: 'Save Settings' }).click()
      await waitFor(() => fs.readFileSync(settingsFile(install), 'utf8').includes('download-speed-limit = 2048'), { what: 'saved' })
      assert.match(fs.readFileSync(settingsFile(install), 'utf8'), /log-level = 'warn'/)
      assert.match(fs.readFileSync(settingsFile(install), 'utf8'), /parallel-downloads = 6/)
      assert.match(fs.readFileSync(settingsFile(install), 'utf8'), /channel = 'beta'/)
      assert.match(fs.readFileSync(settingsFile(install), 'utf8'), /share-statistics = false/)
      const saved = fs.readFileSync(settingsFile(install), 'utf8')
      assert.match(saved, /log-path = 'stdout'/)
      assert.match(saved, /game-folder = '.*other-game'/)
      assert.match(saved, /secret-key = 'orvo-protected-v1:/)
      assert.ok(!saved.includes(shared.service.key), 'the key is stored sealed')
      assert.match(saved, /custom-key = 'kept'/)
      assert.equal(await page.getByRole('dialog').count(), 0, 'a successful save asks nothing')
      await page.getByRole('alert').getByText('Settings saved').waitFor()

      await limit.fill('-1')
      await page.getByRole('button', { name: 'Save Settings' }).click()
      const wrongLimit = page.getByRole('dialog', { name: 'Error saving configuration' })
      await wrongLimit.getByText('The download speed limit must be a whole number of KiB/s from 0 (no limit) to 10000000').waitFor()
      await wrongLimit.getByRole('button', { name: 'Ok' }).click()
      assert.match(fs.readFileSync(settingsFile(install), 'utf8'), /download-speed-limit = 2048/)

      // A folder that does not exist yet: the player is offered to make it. Escape answers "No",
      // and the save is refused as before; "Yes" makes the folder and saves.
      const missing = path.join(install.dir, 'missing', 'game')
      await page.getByLabel('Game Install Directory').fill(missing)
      await page.getByRole('button', { name: 'Save Settings' }).click()
      const offer = page.getByRole('dialog', { name: 'Create the game folder?' })
      await offer.getByText(`The game folder ${missing} does not exist yet.`).waitFor()
      await page.keyboard.press('Escape')
      const refused = page.getByRole('dialog', { name: 'Error saving configuration' })
      await refused.getByText(`Game folder does not exist at ${missing}`).waitFor()
      await refused.getByRole('button', { name: 'Ok' }).click()
      assert.match(fs.readFileSync(settingsFile(install), 'utf8'), /other-game/)
      assert.equal(fs.existsSync(missing), false)

      // The saved folder counts at once on the other pages: its installed version shows.
      await page.evaluate(() => window.navigateToPath('/game-client-updating'))
      await waitFor(async () => (await page.locator('[data-test=current-version]').textContent()) === '7.7', { what: 'the new folder\'s version' })
      await page.evaluate(() => window.navigateToPath('/config-settings'))
      await waitFor(async () => (await server.inputValue()) === shared.service.url, { what: 'settings loaded again' })

      await page.getByLabel('Game Install Directory').fill(missing)
      await page.getByRole('button', { name: 'Save Settings' }).click()
      await offer.getByRole('button', { name: 'Yes' }).click()
      await waitFor(() => fs.readFileSync(settingsFile(install), 'utf8').includes('missing'), { what: 'saved with the made folder' })
      assert.equal(fs.statSync(missing).isDirectory(), true)
      await page.close()
    })
  })
})

// A key of the service's with one scope.
function newKey(name, scope) {
  return shared.service.tool(['keys', 'add', '--data', shared.service.data, name, '--scope', scope]).trim()
}

// A launcher whose console page talks to the shared service with `key`.
function consoleInstall(key) {
  const install = makeInstallDir()
  fs.mkdirSync(path.join(install.dir, 'game'))
  writeSettings(install, {
    server: shared.service.url,
    'websocket-server': shared.service.url.replace('http', 'ws'),
    'secret-key': key,
    'game-folder': path.join(install.dir, 'game'),
  })
  return install
}

describe('server control page', () => {
  test('our service, with a key for the console alone: the key after it is asked for; start, watch, stop, heartbeats, and afresh on return', async () => {
    const install = consoleInstall(newKey('console-only', 'console'))
    await withLauncher(install, {}, async (launcher) => {
      const { page, consoleErrors } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/server-control'))
      // The key may not fetch updates: the launcher's own check at start says so.
      const startCheck = page.getByRole('dialog', { name: 'Orvo Updater Client' })
      await startCheck.getByText('server returned status code 403').waitFor()
      await startCheck.getByRole('button', { name: 'Ok' }).click()
      await startCheck.waitFor({ state: 'detached' })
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
      // The stream's first lines may come before or after the answer to the start request.
      assert.ok(text.replace('Server response: Server started\n', '').includes('server up\ntick 1\n'), text)
      const streams = shared.service.log()
      assert.ok(streams.indexOf('Output stream without a valid key') < streams.indexOf('"Output stream opened"'), 'plain stream first')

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
      // The browser reports the refused plain requests that made the page offer the key.
      assert.deepEqual(consoleErrors.filter((e) => !e.includes('WebSocket') && !e.includes('status of 401') && !e.includes('status of 403')), [])
      await page.close()
    })
  })
})

describe('server control page with a player\'s key', () => {
  test('the service says the key may not use the console, for the requests and for the stream', async () => {
    const install = consoleInstall(newKey('player', 'updates'))
    await withLauncher(install, {}, async (launcher) => {
      const { page } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/server-control'))
      const output = page.getByLabel('Server Output')
      const refusal = 'Server response: this API key may not use the server console\n'
      await waitFor(async () => (await output.inputValue()) === refusal, { what: 'the stream refused' })
      await page.getByRole('button', { name: 'Start Server' }).click()
      await waitFor(async () => (await output.inputValue()).endsWith(`Sending start request to server...\n${refusal}`), { what: 'start refused' })
      await page.close()
    })
  })
})

describe('server control page against a service of the plain control routes', () => {
  test('no key, no subprotocol, no preflight: status, start, stop and the output stream work', async () => {
    const standIn = await startControlStandIn()
    try {
      const install = makeInstallDir()
      fs.mkdirSync(path.join(install.dir, 'game'))
      writeSettings(install, {
        server: standIn.url,
        'websocket-server': standIn.url.replace('http', 'ws'),
        'secret-key': shared.service.key,
        'game-folder': path.join(install.dir, 'game'),
      })
      await withLauncher(install, {}, async (launcher) => {
        const { page, consoleErrors } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/server-control'))
        // The stand-in serves no launcher releases: the start-up check says so, and is dismissed.
        const checkFailed = page.getByRole('dialog', { name: 'Orvo Updater Client' })
        await checkFailed.getByText('Error checking for client update').waitFor()
        await checkFailed.getByRole('button', { name: 'Ok' }).click()
        const status = page.locator('[data-test=server-status]')
        const output = page.getByLabel('Server Output')
        await waitFor(async () => (await status.innerText()) === 'Stopped', { what: 'stopped' })
        await waitFor(() => standIn.binaryAnswers.length === 1, { what: 'heartbeat answered' })
        assert.deepEqual(standIn.binaryAnswers, [0])

        await page.getByRole('button', { name: 'Start Server' }).click()
        await waitFor(async () => (await status.innerText()) === 'Running', { what: 'running' })
        await waitFor(async () => (await output.inputValue()).includes('beat 2\n'), { what: 'stream lines' })
        const text = await output.inputValue()
        assert.ok(text.startsWith('Sending start request to server...\n'), text)
        assert.ok(text.includes('Server response: Stand-in started\n'), text)
        assert.ok(text.replace('Server response: Stand-in started\n', '').includes('stand-in up\nbeat 1\n'), text)

        await page.getByRole('button', { name: 'Stop Server' }).click()
        await waitFor(async () => (await output.inputValue()).includes('Server response: Stand-in stopped\n'), { what: 'stop answer' })
        await waitFor(async () => (await status.innerText()) === 'Stopped', { what: 'stopped again' })

        // The first status read and the stream's upgrade may reach the service in either order.
        const control = standIn.requests.filter((r) => r.url.startsWith('/orvo/control/'))
        assert.deepEqual(control.map((r) => `${r.method} ${r.url}`).sort(), [
          'GET /orvo/control/status',
          'UPGRADE /orvo/control/output',
          'POST /orvo/control/start',
          'GET /orvo/control/status',
          'POST /orvo/control/stop',
          'GET /orvo/control/status',
        ].sort())
        for (const r of control) {
          assert.equal(r.headers['x-api-key'], undefined, `${r.method} ${r.url} carries no key`)
          assert.equal(r.headers['sec-websocket-protocol'], undefined, `${r.method} ${r.url} offers no subprotocol`)
        }
        assert.equal(standIn.openStreams(), 1)
        assert.deepEqual(consoleErrors, [])
        await page.close()
      })
    } finally {
      await standIn.stop()
    }
  })
})
