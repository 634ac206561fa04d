// The app-mode window: Debian's Chromium started by the launcher as its window, under Xvfb, with
// the embedded window skipped. The test reaches the window's page through the browser's
// debugging port, which a wrapper adds; the launcher itself starts a plain app-mode window.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { chromium } from 'playwright-core'
import { makeInstallDir, startLauncher, startService, waitFor, within, writeSettings } from './launcher.js'

const closeWindowTool = process.env.ORVO_CLOSE_WINDOW
const title = 'Orvo Updater Client'

let xvfb = null
let display = ''
let service = null

before(async () => {
  // Room for a window of 1024x768 at 150 %.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1440x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  display = await new Promise((resolve, reject) => {
    xvfb.stdio[3].once('data', (d) => resolve(`:${String(d).trim()}`))
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)))
  })
  service = await startService()
})

after(async () => {
  await service?.stop()
  xvfb?.kill()
})

function x11(args) {
  return spawnSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' })
}

function windowsTitled(name) {
  const r = x11(['xdotool', 'search', '--name', `^${name}$`])
  return r.stdout.split('\n').filter(Boolean)
}

// An install whose launcher opens its app-mode window in Chromium, with a debugging port that
// only the test uses (Chromium as root also needs its sandbox off).
function makeWindowInstall(browserFlags = '') {
  const install = makeInstallDir()
  const wrapper = path.join(install.dir, 'chromium-for-test')
  fs.writeFileSync(
    wrapper,
    '#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --disable-gpu --disable-background-networking ' +
      `--disable-component-update --remote-debugging-port=0 ${browserFlags} "$@"\n`,
    { mode: 0o755 },
  )
  const game = path.join(install.dir, 'game')
  fs.mkdirSync(game)
  writeSettings(install, { server: service.url, 'secret-key': service.key, 'game-folder': game })
  const profile = path.join(install.dir, 'appdata', 'orvo-updater-client', 'browser-window')
  return { ...install, game, profile, wrapper }
}

function startWindowLauncher(install) {
  return startLauncher(install, {
    window: true,
    env: { DISPLAY: display, WAYLAND_DISPLAY: '', ORVO_WINDOW: 'app', ORVO_BROWSER: install.wrapper },
  })
}

function waitForWindowNow(launcher) {
  if (launcher.child.exitCode !== null) throw new Error(`launcher ended: ${launcher.stderr()}`)
  return windowsTitled(title)
}

async function waitForWindow(launcher) {
  try {
    return await waitFor(
      () => {
        if (launcher.child.exitCode !== null) throw new Error(`launcher ended: ${launcher.stderr()}`)
        const found = windowsTitled(title)
        return found.length > 0 && found
      },
      { timeout: 60000, what: 'the launcher window' },
    )
  } catch (err) {
    // What the display shows instead, for the failure's reader.
    const names = x11(['xdotool', 'search', '--name', '.']).stdout.split('\n').filter(Boolean)
      .map((id) => x11(['xdotool', 'getwindowname', id]).stdout.trim())
    throw new Error(`${err.message}; windows: ${JSON.stringify(names)}; launcher: ${launcher.stderr().slice(-600)}`)
  }
}

// Removes an install folder. A browser's helper processes can outlive its killed main process for
// a moment and write to its profile meanwhile; what they leave is left to the temporary folder.
function removeInstall(install) {
  try {
    fs.rmSync(install.dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 })
  } catch (err) {
    console.log(`left ${install.dir}: ${err.message}`)
  }
}

// The window's page, through the debugging port that the wrapper asked for.
async function windowPage(install) {
  const portFile = path.join(install.profile, 'DevToolsActivePort')
  const port = await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').split('\n')[0], {
    what: 'the debugging port',
  })
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`)
  const page = await waitFor(() => browser.contexts()[0]?.pages().find((p) => p.url().includes('/index.html')), {
    what: 'the window page',
  })
  page.setDefaultTimeout(15000)
  return { browser, page }
}

// The browser's main process: the launcher's child.
function browserPid(launcher) {
  const r = spawnSync('pgrep', ['-P', String(launcher.child.pid)], { encoding: 'utf8' })
  return Number(r.stdout.trim().split('\n')[0])
}

// Runs a shell command as another user of the machine (nobody) where this test may switch users,
// else as this one: what it reads of other processes is what any user may read.
function asOtherUser(command) {
  const args = process.getuid() === 0 ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', 'sh', '-c', command] : ['sh', '-c', command]
  return spawnSync(args[0], args.slice(1), { encoding: 'utf8' })
}

describe('app-mode window', () => {
  test('one 1024x768 window whose pages update the game; closing it ends the launcher', { timeout: 180000 }, async () => {
    const install = makeWindowInstall()
    const launcher = startWindowLauncher(install)
    try {
      await waitForWindow(launcher)
      // The title is the page's once the browser has loaded it; while it navigates from the page it
      // was handed to the pages, it may read otherwise for a moment.
      const [window] = await waitFor(() => {
        const found = windowsTitled(title)
        return found.length === 1 && found
      }, { what: 'one window with the title' })
      assert.match(x11(['xdotool', 'getwindowgeometry', window]).stdout, /Geometry: 1024x768/)

      const { browser, page } = await windowPage(install)
      assert.equal(await page.title(), title)
      // Another user of the machine finds the pages' secret on no command line, and cannot read
      // the page the browser was handed it in.
      const secret = new URL(page.url()).pathname.split('/')[1]
      assert.match(secret, /^[0-9a-f]{48}$/)
      const seen = asOtherUser('for f in /proc/[0-9]*/cmdline; do tr "\\0" " " < "$f" 2>/dev/null; echo; done')
      assert.ok(seen.stdout.includes('--app=file://'), seen.stdout)
      assert.ok(!seen.stdout.includes(secret), 'a command line shows the secret')
      const handed = decodeURIComponent(/--app=file:\/\/(\S+)/.exec(seen.stdout)[1])
      assert.notEqual(asOtherUser(`cat '${handed}'`).status, 0, 'another user reads the page the browser was handed')
      // A reload keeps the window and the launcher.
      await page.reload()
      await page.getByRole('tab', { name: 'Game Client Updating' }).waitFor()
      assert.equal(windowsTitled(title).length, 1)
      await page.getByRole('tab', { name: 'Game Client Updating' }).click()
      const check = page.getByRole('button', { name: 'Check for Updates' })
      await check.click()
      const update = page.getByRole('button', { name: 'Update', exact: true })
      await waitFor(async () => !(await update.isDisabled()), { what: 'update enabled' })
      await update.click()
      await page.getByRole('tab', { name: 'Update Log' }).click()
      await waitFor(async () => (await page.getByLabel('Update Log').inputValue()).includes('Update completed successfully!'), {
        timeout: 30000,
        what: 'the update',
      })
      assert.equal(fs.readFileSync(path.join(install.game, 'version.json'), 'utf8').includes('1.2.0'), true)
      await browser.close().catch(() => {})

      assert.equal(fs.existsSync(path.join(install.dir, 'client-update.lock')), true)
      const closed = x11([closeWindowTool, title])
      assert.equal(closed.status, 0, closed.stderr)
      const { code } = await within(launcher.exited, 60000, () => {
        const log = fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8').split('\n').slice(-15).join('\n')
        return `the launcher to end once its window closed; its log ends:\n${log}\n${launcher.stderr()}`
      })
      assert.equal(code, 0, launcher.stderr())
      assert.equal(fs.existsSync(path.join(install.dir, 'client-update.lock')), false)
      assert.match(fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8'), /"message":"OnShutdown called"/)
    } finally {
      await launcher.stop()
      removeInstall(install)
    }
  })

  // The desktop scale as Windows gives it to the browser: the window grows, the pages keep their
  // 1024x768 and "Launch Game" stays inside.
  test('at 150 % the window is 1024x768 of the page\'s pixels', { timeout: 120000 }, async () => {
    const install = makeWindowInstall('--force-device-scale-factor=1.5')
    const launcher = startWindowLauncher(install)
    try {
      const [window] = await waitFor(() => {
        const found = waitForWindowNow(launcher)
        return found.length === 1 && found
      }, { timeout: 60000, what: 'one window with the title' })
      const browserProcess = browserPid(launcher)
      const { browser, page } = await windowPage(install)
      const launch = page.getByRole('button', { name: 'Launch Game' })
      // Seen once under load: the button not there in 15 s. What the window showed says why.
      await launch.waitFor().catch(async (e) => {
        const shown = await page.locator('body').innerText().catch((err) => `(unreadable: ${err.message})`)
        throw new Error(`${e.message}\nthe window's page ${page.url().replace(/\/[0-9a-f]{48}\//, '/…/')} shows:\n${shown.slice(0, 600)}`)
      })
      const view = await page.evaluate(() => ({ width: innerWidth, height: innerHeight, ratio: devicePixelRatio }))
      // The height is the window's less the browser's own title bar, as at 100 %.
      assert.deepEqual({ width: view.width, ratio: view.ratio }, { width: 1024, ratio: 1.5 })
      const box = await launch.boundingBox()
      assert.ok(box.y + box.height <= view.height, `the button ends at ${box.y + box.height} of ${view.height}`)
      assert.match(x11(['xdotool', 'getwindowgeometry', window]).stdout, /Geometry: 1536x1152/)
      await browser.close().catch(() => {})
      await launcher.stop()
      // The browser goes with the launcher; its profile is removed only once it has.
      await waitFor(() => spawnSync('kill', ['-0', String(browserProcess)]).status !== 0, { what: 'the browser to end' })
    } finally {
      await launcher.stop()
      removeInstall(install)
    }
  })

  test('the launcher ending any other way takes its window along', { timeout: 120000 }, async () => {
    const install = makeWindowInstall()
    const launcher = startWindowLauncher(install)
    try {
      await waitForWindow(launcher)
      // The window's page has connected: it is the page that closes the window.
      await waitFor(() => fs.existsSync(path.join(install.dir, 'log.json')) && fs.readFileSync(path.join(install.dir, 'log.json'), 'utf8').includes('Orvo Updater Client Dom ready'), { what: 'the page' })
      const pid = browserPid(launcher)
      launcher.child.kill('SIGKILL')
      await launcher.exited
      await waitFor(() => windowsTitled(title).length === 0, { what: 'the window to close' })
      await waitFor(() => spawnSync('kill', ['-0', String(pid)]).status !== 0, { what: 'the browser to end' })
    } finally {
      await launcher.stop()
      removeInstall(install)
    }
  })

  test('the browser process killed ends the launcher cleanly', { timeout: 120000 }, async () => {
    const install = makeWindowInstall()
    const launcher = startWindowLauncher(install)
    try {
      await waitForWindow(launcher)
      await waitFor(() => fs.existsSync(path.join(install.dir, 'client-update.lock')), { what: 'the lock' })
      const pid = browserPid(launcher)
      assert.ok(pid > 0)
      process.kill(pid, 'SIGKILL')
      const { code } = await launcher.exited
      assert.equal(code, 0, launcher.stderr())
      assert.equal(fs.existsSync(path.join(install.dir, 'client-update.lock')), false)
    } finally {
      await launcher.stop()
      removeInstall(install)
    }
  })
})
