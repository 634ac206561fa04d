// The launcher's Debian package on this machine (CI's machines are thrown away after the run; the
// package is purged at the end all the same): installed with dpkg, the launcher opens its window
// under Xvfb, installs a game from the real service through its pages, and, offered a newer
// launcher, says that the package manager installs it, changing no file under /usr.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { launchBrowser, openPage, startService, waitFor } from '../e2e/launcher.js'

const source = process.env.ORVO_SOURCE_DIR
const PACKAGE = 'orvo-updater-client'
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-packaged-'))

const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex')
// Every file the package put under /usr, with its hash (links by where they lead).
function usrFiles() {
  const files = {}
  for (const f of spawnSync('dpkg', ['-L', PACKAGE], { encoding: 'utf8' }).stdout.split('\n')) {
    if (!f.startsWith('/usr/')) continue
    const st = fs.lstatSync(f, { throwIfNoEntry: false })
    if (st?.isSymbolicLink()) files[f] = `-> ${fs.readlinkSync(f)}`
    else if (st?.isFile()) files[f] = sha(f)
  }
  return files
}

// A player's home: settings (with the service and key) below XDG_DATA_HOME.
function home(service, game) {
  const dir = fs.mkdtempSync(path.join(work, 'home-'))
  const settings = path.join(dir, 'data', PACKAGE)
  fs.mkdirSync(settings, { recursive: true })
  fs.writeFileSync(path.join(settings, 'config.toml'),
    `server = ${JSON.stringify(service.url)}\nsecret-key = ${JSON.stringify(service.key)}\ngame-folder = ${JSON.stringify(game)}\nauto-update = false\n`)
  return { dir, settings, env: { ...process.env, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), LOCALAPPDATA: '' } }
}

// It installs a package: root only (CI runs as root on a machine of its own).
const root = process.getuid() === 0

let browser, service, before_usr
before(async () => {
  if (!root) return
  const built = spawnSync(path.join(source, 'scripts/package'), ['deb-launcher', '--out', path.join(work, 'dist')], { encoding: 'utf8' })
  assert.equal(built.status, 0, built.stderr)
  const deb = built.stdout.trim().split('\n').pop()
  const installed = spawnSync('dpkg', ['-i', deb], { encoding: 'utf8' })
  assert.equal(installed.status, 0, installed.stderr)
  before_usr = usrFiles()
  browser = await launchBrowser()
  service = await startService()
  // A newer launcher than the package's.
  const release = fs.mkdtempSync(path.join(work, 'release-'))
  fs.writeFileSync(path.join(release, 'CHANGELOG.md'), '# 9.9.9\n')
  fs.writeFileSync(path.join(release, 'orvo-updater-client'), 'not to be installed')
  fs.writeFileSync(path.join(release, 'update-helper'), 'not to be installed')
  service.tool(['publish', '--data', service.data, PACKAGE, '9.9.9', release])
})
after(async () => {
  await browser?.close()
  await service?.stop()
  if (root) spawnSync('dpkg', ['--purge', PACKAGE])
  fs.rmSync(work, { recursive: true, force: true })
})

const notice = 'A newer launcher, 9.9.9, is out; install it with your package manager'

// Where every test must run (CI), a machine without root fails here instead of skipping.
const skip = !root && !process.env.ORVO_REQUIRE_ALL_TESTS && 'installing a package needs root'
describe('the launcher from its Debian package', { skip }, () => {
  if (!root) test('runs as root', () => assert.fail('installing a package needs root, and every test must run'))
  test('opens its window, tells of the newer launcher, installs the game, and ends cleanly', async () => {
    const game = path.join(work, 'window-game')
    fs.mkdirSync(game)
    const player = home(service, game)
    // A display of its own, numbered by Xvfb: a fixed number may be another test's.
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    })
    try {
      const display = await new Promise((resolve, reject) => {
        xvfb.stdio[3].once('data', (d) => resolve(`:${String(d).trim()}`))
        xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)))
      })
      const env = { ...player.env, DISPLAY: display }
      const launcher = spawn(`/usr/bin/${PACKAGE}`, [], { env, stdio: 'ignore' })
      const exited = new Promise((resolve) => launcher.on('exit', (code) => resolve(code)))
      await waitFor(() => spawnSync('xdotool', ['search', '--name', '^Orvo Updater Client$'], { env }).status === 0,
        { timeout: 60000, what: 'the launcher window' })
      const log = path.join(player.settings, 'log.json')
      await waitFor(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes(notice), { timeout: 30000, what: 'the notice in the log' })
      assert.ok(fs.existsSync(path.join(player.settings, 'client-update.lock')), 'the lock file is in the settings folder')

      // The game installed in the window, as a player clicks: the updates tab, "Check for
      // Updates", then "Update" (placed below the notice's banner) until the game is there.
      const click = (x, y) => spawnSync('xdotool', ['search', '--name', '^Orvo Updater Client$', 'mousemove', '--window', '%1', String(x), String(y), 'click', '1'], { env })
      await new Promise((r) => setTimeout(r, 2000))
      click(525, 74)
      await new Promise((r) => setTimeout(r, 1500))
      click(553, 213)
      for (let tries = 0; tries < 60 && !fs.existsSync(path.join(game, 'version.json')); tries++) {
        click(688, 213)
        await new Promise((r) => setTimeout(r, 1000))
      }
      assert.ok(fs.existsSync(path.join(game, 'version.json')), 'the game installed from the window')
      assert.ok(fs.existsSync(path.join(game, 'tolvenar.exe')))
      launcher.kill('SIGTERM')
      assert.equal(await exited, 0)
      assert.ok(!fs.existsSync(path.join(player.settings, 'client-update.lock')))
    } finally {
      xvfb.kill()
    }
  })

  test('installs a game through its pages and says so of the newer launcher there', async () => {
    const game = path.join(work, 'game')
    fs.mkdirSync(game)
    const player = home(service, game)
    const addressFile = path.join(player.dir, 'address')
    const launcher = spawn(`/usr/bin/${PACKAGE}`, ['--browser'], {
      env: { ...player.env, ORVO_BROWSER_ADDRESS_FILE: addressFile }, stdio: 'ignore',
    })
    const exited = new Promise((resolve) => launcher.on('exit', (code) => resolve(code)))
    await waitFor(() => fs.existsSync(addressFile) && fs.readFileSync(addressFile, 'utf8').trim() !== '', { timeout: 30000, what: 'address' })
    const address = fs.readFileSync(addressFile, 'utf8').trim()
    const { page } = await openPage(browser, address.replace(/index\.html$/, 'index.html#/game-client-updating'))
    await page.getByText(notice).waitFor({ timeout: 30000 })
    await page.getByRole('button', { name: 'Check for Updates' }).click()
    const update = page.getByRole('button', { name: 'Update', exact: true })
    await waitFor(async () => !(await update.isDisabled()), { timeout: 30000, what: 'update enabled' })
    await update.click()
    await page.locator('[data-test=current-version]', { hasText: '1.2.0' }).waitFor({ timeout: 60000 })
    assert.ok(fs.existsSync(path.join(game, 'tolvenar.exe')))
    await page.close()
    assert.equal(await exited, 0)
    assert.deepEqual(usrFiles(), before_usr, 'no file under /usr changed')
  })
})
