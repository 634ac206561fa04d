import { spawnSync } from 'node:child_process'
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { makeInstallDir as makeBareInstallDir, openPage, startLauncher, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

// A reachable service: its launcher release is this build's version, so no start-up question.
const shared = sharedBrowserAndService()

function makeInstallDir() {
  const install = makeBareInstallDir()
  fs.mkdirSync(path.join(install.dir, 'game'))
  writeSettings(install, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': path.join(install.dir, 'game') })
  return install
}

// Sends a request as written, with the headers a browser would never let a page set, and resolves
// with the start of the answer.
function rawRequest(url, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname, () => socket.write(text))
    socket.setTimeout(10000, () => socket.destroy(new Error('no answer within ten seconds')))
    socket.once('data', (data) => {
      resolve(data.toString('latin1'))
      socket.destroy()
    })
    socket.on('error', reject)
  })
}

describe('page shell in the browser shell', () => {
  let install, launcher, address
  before(async () => {
    // An existing game folder: the updates page then asks nothing on arrival.
    install = makeInstallDir()
    launcher = startLauncher(install)
    address = await launcher.address
  })
  after(async () => {
    const { code } = await launcher.stop()
    assert.equal(code, 0)
    assert.equal(fs.existsSync(path.join(install.dir, 'client-update.lock')), false)
    fs.rmSync(install.dir, { recursive: true, force: true })
  })

  test('the root lands on the launch page inside the layout', async () => {
    const { page, consoleErrors } = await openPage(shared.browser, address)
    await page.waitForURL(/#\/landing$/)
    await page.getByText('Tolvenar Development Testing Environment').waitFor()
    await page.getByRole('img', { name: 'Game Logo' }).waitFor()
    const launch = page.getByRole('button', { name: 'Launch Game' })
    await launch.waitFor()
    assert.equal(await page.title(), 'orvo-updater')
    assert.deepEqual(
      await page.locator('.q-tab').allInnerTexts(),
      ['LAUNCH GAME', 'GAME CLIENT UPDATING', 'SERVER CONTROL', 'CONFIG & SETTINGS'],
    )
    await page.getByText('Project Links').waitFor()
    for (const title of ['Tolvenar Dev Blog', 'Tolvenar Git Repo', 'Orvo Updater Repo']) {
      const link = page.locator('a.q-item', { hasText: title })
      assert.equal(await link.getAttribute('target'), '_blank')
    }
    assert.deepEqual(consoleErrors, [])
    await page.close()
  })

  test('tabs navigate and unknown paths show the not-found page', async () => {
    const { page } = await openPage(shared.browser, address)
    for (const [label, route] of [
      ['Game Client Updating', '/game-client-updating'],
      ['Server Control', '/server-control'],
      ['Config & Settings', '/config-settings'],
      ['Launch Game', '/landing'],
    ]) {
      await page.locator('.q-tab', { hasText: label }).click()
      await page.waitForURL(new RegExp(`#${route}$`))
      await waitFor(async () => (await page.locator('header .q-tab--active').innerText()).toLowerCase() === label.toLowerCase(), { what: `active tab ${label}` })
    }
    await page.goto(address.replace(/index\.html$/, 'index.html#/no/such/page'))
    await page.getByText('404').waitFor()
    await page.getByText('Oops. Nothing here...').waitFor()
    assert.equal(await page.getByText('Tolvenar Development Testing Environment').count(), 0)
    const home = page.getByRole('link', { name: 'Go Home' })
    assert.equal(await home.innerText(), 'Go Home')
    await home.click()
    await page.waitForURL(/#\/landing$/)
    await page.getByRole('button', { name: 'Launch Game' }).waitFor()
    await page.close()
  })

  test('navigateToPath to the current page writes no error; the menu toggles the drawer', async () => {
    const { page, consoleErrors } = await openPage(shared.browser, address)
    await page.waitForURL(/#\/landing$/)
    const drawer = page.locator('.q-drawer')
    const before = await drawer.isVisible()
    await page.getByRole('button', { name: 'Menu' }).click()
    await waitFor(async () => (await drawer.isVisible()) !== before, { what: 'drawer toggled' })
    await page.getByRole('button', { name: 'Menu' }).click()
    await waitFor(async () => (await drawer.isVisible()) === before, { what: 'drawer back' })
    const logs = []
    page.on('console', (m) => logs.push(m.text()))
    await page.evaluate(() => window.navigateToPath('/landing'))
    await page.evaluate(() => window.navigateToPath('/server-control'))
    await page.waitForURL(/#\/server-control$/)
    assert.ok(logs.includes('[shell-bridge] Navigating to: /landing'))
    assert.deepEqual(consoleErrors, [])
    await page.close()
  })

  test('the pages and the bridge need the secret and a local origin', async () => {
    const url = new URL(address)
    const wrong = await fetch(`${url.origin}/not-the-secret/index.html`)
    assert.equal(wrong.status, 404)
    const { page } = await openPage(shared.browser, address)
    const refused = await page.evaluate(
      (origin) =>
        new Promise((resolve) => {
          const ws = new WebSocket(origin.replace('http', 'ws') + '/not-the-secret/bridge')
          ws.onopen = () => resolve('open')
          ws.onerror = () => resolve('refused')
        }),
      url.origin,
    )
    assert.equal(refused, 'refused')
    await page.close()

    // A page of another site that reaches this port under its own host name (DNS rebinding) gets
    // nothing, and neither does a bridge connection from another origin, secret or not.
    const rebound = await rawRequest(url, `GET ${url.pathname} HTTP/1.1\r\nHost: evil.example:${url.port}\r\nConnection: close\r\n\r\n`)
    assert.match(rebound, /^HTTP\/1\.1 403 /)
    const bridge = url.pathname.replace(/index\.html$/, 'bridge')
    const upgrade = (origin) => rawRequest(url, `GET ${bridge} HTTP/1.1\r\nHost: ${url.host}\r\nOrigin: ${origin}\r\n` +
      'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n')
    assert.match(await upgrade('https://evil.example'), /^HTTP\/1\.1 403 /)
    assert.match(await upgrade(url.origin), /^HTTP\/1\.1 101 /)
  })
})

describe('start-up decisions', () => {
  test('after a self-update the changelog question opens the launcher changelog on Yes', async () => {
    const install = makeInstallDir()
    fs.writeFileSync(path.join(install.dir, 'CHANGELOG.md'), '# Launcher notes\n')
    await withLauncher(install, { args: ['--updated-show-changelog'] }, async (launcher) => {
      const { page } = await openPage(shared.browser, await launcher.address)
      const dialog = page.getByRole('dialog', { name: 'Show Changelog' })
      await dialog.getByText('The client just updated, would you want to show the changelog?').waitFor()
      await dialog.getByRole('button', { name: 'Yes' }).click()
      // The page drops the query once the changelog is shown, so the address with the query may
      // already be gone; the shown launcher changelog is what must remain.
      await page.locator('[data-test=changelog]', { hasText: 'Launcher notes' }).waitFor()
      await waitFor(() => page.url().endsWith('#/game-client-updating'), { what: 'changelog page without the query' })
      await page.close()
    })
  })

  test('answering No leaves the page where it is', async () => {
    const install = makeInstallDir()
    await withLauncher(install, { args: ['-updated-show-changelog=true'] }, async (launcher) => {
      const { page } = await openPage(shared.browser, await launcher.address)
      const dialog = page.getByRole('dialog', { name: 'Show Changelog' })
      await dialog.getByRole('button', { name: 'No' }).click()
      await dialog.waitFor({ state: 'detached' })
      await page.waitForTimeout(300)
      assert.match(page.url(), /#\/landing$/)
      await page.close()
    })
  })

  test('a second launcher ends with status 1 before serving anything, leaving the first one\'s lock', async () => {
    const install = makeInstallDir()
    const first = startLauncher(install)
    const lockPath = path.join(install.dir, 'client-update.lock')
    try {
      await first.address
      // The first launcher holds its lock before any page has connected.
      await waitFor(() => fs.existsSync(lockPath), { what: 'first lock' })
      const firstLock = fs.readFileSync(lockPath, 'utf8')
      const second = startLauncher(install)
      await assert.rejects(second.address, /exited with 1 before listening/)
      const { code } = await second.exited
      assert.equal(code, 1)
      // 'exit' can come before the last of standard error has been read.
      await waitFor(() => second.stderr().includes('Orvo Updater Client is already running. This client will now close.'), {
        what: 'the refusal on standard error',
      })
      assert.equal(fs.readFileSync(lockPath, 'utf8'), firstLock)
      const log = fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8')
      assert.match(log, /"message":"Another instance of the client is running, exiting..."/)
    } finally {
      await first.stop()
      fs.rmSync(install.dir, { recursive: true, force: true })
    }
  })

  test('a lock left by a crashed launcher is reported once and replaced', async () => {
    const install = makeInstallDir()
    const lockPath = path.join(install.dir, 'client-update.lock')
    // The number of a process that has surely ended: a child that was waited for.
    const ended = spawnSync('/bin/true').pid
    fs.writeFileSync(lockPath, `${ended},${Math.floor(Date.now() / 1000)}`)
    const launcher = startLauncher(install)
    try {
      const { page } = await openPage(shared.browser, await launcher.address)
      const dialog = page.getByRole('dialog', { name: 'Warning' })
      await dialog.getByText('Orvo Updater Client seems to have crashed during a self update...').waitFor()
      await dialog.getByRole('button', { name: 'Ok' }).click()
      await waitFor(() => fs.readFileSync(lockPath, 'utf8').startsWith(`${launcher.child.pid},`), { what: 'new lock' })
      await page.close()
    } finally {
      const { code } = await launcher.stop()
      assert.equal(code, 0)
      fs.rmSync(install.dir, { recursive: true, force: true })
    }
  })

  test('SIGINT and SIGHUP end the run as SIGTERM does: lock removed, status 0, no crash warning next time', async () => {
    const install = makeInstallDir()
    const lockPath = path.join(install.dir, 'client-update.lock')
    try {
      for (const signal of ['SIGINT', 'SIGHUP']) {
        const launcher = startLauncher(install)
        await launcher.address
        await waitFor(() => fs.existsSync(lockPath), { what: `the lock before ${signal}` })
        launcher.child.kill(signal)
        const { code } = await launcher.exited
        assert.equal(code, 0, `${signal}: ${launcher.stderr()}`)
        assert.equal(fs.existsSync(lockPath), false, `${signal} left the lock`)
      }
      const next = startLauncher(install)
      try {
        const { page, answers } = await openPage(shared.browser, await next.address)
        await page.getByRole('button', { name: 'Launch Game' }).waitFor()
        await waitFor(() => answers('App.StartWarnings').length > 0, { what: 'the start warnings' })
        assert.equal(await page.getByRole('dialog').count(), 0, 'no crash warning')
        await page.close()
      } finally {
        await next.stop()
      }
      assert.doesNotMatch(fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8'), /Lock file exists/)
    } finally {
      fs.rmSync(install.dir, { recursive: true, force: true })
    }
  })

  test('the page closing ends the run after a grace period; a reload does not', async () => {
    const install = makeInstallDir()
    const lockPath = path.join(install.dir, 'client-update.lock')
    const launcher = startLauncher(install)
    try {
      const { page } = await openPage(shared.browser, await launcher.address)
      await page.getByRole('button', { name: 'Launch Game' }).waitFor()
      await page.reload()
      await page.getByRole('button', { name: 'Launch Game' }).waitFor()
      // Longer than the grace period: the reloaded page holds the run.
      await new Promise((r) => setTimeout(r, 6500))
      assert.equal(launcher.child.exitCode, null)
      await page.close()
      const ended = await Promise.race([launcher.exited, new Promise((r) => setTimeout(() => r(null), 15000))])
      assert.notEqual(ended, null, 'the launcher kept running after its page closed')
      assert.equal(ended.code, 0)
      assert.equal(fs.existsSync(lockPath), false)
      assert.match(fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8'), /"message":"The launcher's page has closed; ending"/)
    } finally {
      await launcher.stop()
      fs.rmSync(install.dir, { recursive: true, force: true })
    }
  })

  test('a window that cannot open ends the start with status 0 and leaves no lock', () => {
    const install = makeInstallDir()
    try {
      // A display that is not there: the window shell is chosen, and fails.
      const run = spawnSync(install.exe, [], {
        cwd: install.dir,
        env: { ...process.env, DISPLAY: ':987', WAYLAND_DISPLAY: '', LOCALAPPDATA: path.join(install.dir, 'appdata'), ASAN_OPTIONS: 'detect_leaks=0' },
        encoding: 'utf8',
        timeout: 60000,
      })
      assert.equal(run.status, 0, run.stderr)
      assert.match(run.stderr, /^Error: /m)
      assert.equal(fs.existsSync(path.join(install.dir, 'client-update.lock')), false)
    } finally {
      fs.rmSync(install.dir, { recursive: true, force: true })
    }
  })

  test('a malformed lock ends the start with status 1 and no window', async () => {
    const install = makeInstallDir()
    const lockPath = path.join(install.dir, 'client-update.lock')
    fs.writeFileSync(lockPath, '12 , 34')
    const launcher = startLauncher(install)
    try {
      const { code } = await launcher.exited
      assert.equal(code, 1)
      assert.equal(fs.readFileSync(lockPath, 'utf8'), '12 , 34')
      const log = fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8')
      assert.match(log, /"level":"fatal".*"message":"Error checking if another instance is running"/)
    } finally {
      fs.rmSync(install.dir, { recursive: true, force: true })
    }
  })
})
