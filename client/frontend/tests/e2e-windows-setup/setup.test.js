// The Windows setup as a player meets it, under Wine: each test in a Wine prefix of its own (a
// fresh Windows user), with Wine's desktop integration off so that nothing lands on this machine.
// The setups are made by scripts/package from the Windows build, signed by a test authority.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { launchBrowser, openPage, startService, waitFor } from '../e2e/launcher.js'
import { startTsa } from './tsa.js'

const source = process.env.ORVO_SOURCE_DIR
const build = process.env.ORVO_WINDOWS_BUILD
const ENTRY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvoUpdaterClient'
const PRODUCT = 'Orvo Updater Client'
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-setup-test-'))
const testCa = path.join(work, 'ca')

// A setup of `version`, signed by the test authority; returns its path.
function makeSetup(version) {
  const out = path.join(work, `dist-${version}`)
  const r = spawnSync(path.join(source, 'scripts/package'), ['windows', '--no-build', '--quick', '--version', version,
    '--mode', 'test', '--test-ca', testCa, '--out', out], { encoding: 'utf8' })
  assert.equal(r.status, 0, r.stderr)
  return { setup: path.join(out, `orvo-updater-client-${version}-setup.exe`), release: path.join(out, `orvo-updater-client-${version}-windows`) }
}

// A fresh Wine prefix: a Windows user with nothing installed.
function newPrefix() {
  const dir = fs.mkdtempSync(path.join(work, 'prefix-'))
  const env = { ...process.env, WINEPREFIX: dir, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe=d' }
  delete env.LOCALAPPDATA
  delete env.APPDATA
  spawnSync('wine', ['cmd', '/c', 'exit', '0'], { env })
  const user = fs.readdirSync(path.join(dir, 'drive_c', 'users')).find((u) => u !== 'Public')
  const home = path.join(dir, 'drive_c', 'users', user)
  const prefix = {
    dir,
    env,
    home,
    installed: path.join(home, 'AppData', 'Local', 'Programs', PRODUCT),
    settings: path.join(home, 'AppData', 'Local', 'orvo-updater-client'),
    startMenu: path.join(home, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs'),
    wine: (args, options = {}) => spawnSync('wine', args, { env, encoding: 'utf8', timeout: 120000, ...options }),
    // What Wine keeps of the registry, on disk once its server has written it.
    registryFile: (name) => {
      spawnSync('wineserver', ['-w'], { env })
      return fs.readFileSync(path.join(dir, name), 'utf8')
    },
    stop: () => spawnSync('wineserver', ['-k'], { env }),
  }
  return prefix
}

// The values of the installed apps entry, or null without one.
function entry(prefix) {
  const r = prefix.wine(['reg', 'query', ENTRY])
  if (r.status !== 0) return null
  const values = {}
  for (const line of r.stdout.split(/\r?\n/)) {
    const m = line.match(/^\s+(\S+)\s+(REG_\w+)\s+(.*)$/)
    if (m) values[m[1]] = m[3]
  }
  return values
}

const windowsPath = (unixPath) => 'Z:' + unixPath.replaceAll('/', '\\')
const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex')
const tree = (dir) => Object.fromEntries(fs.readdirSync(dir, { recursive: true }).filter((f) => fs.statSync(path.join(dir, f)).isFile()).map((f) => [f, sha(path.join(dir, f))]))
const setupLog = (prefix) => fs.readFileSync(path.join(prefix.home, 'Temp', 'orvo-updater-client-setup.log'), 'utf8')

// Starts the installed launcher serving its pages; resolves with its page address.
function startInstalled(prefix, { args = [] } = {}) {
  const addressFile = path.join(prefix.dir, `address-${crypto.randomUUID()}.txt`)
  const child = spawn('wine', [path.join(prefix.installed, 'orvo-updater-client.exe'), '--browser', ...args], {
    env: { ...prefix.env, ORVO_BROWSER: 'none', ORVO_BROWSER_ADDRESS_FILE: windowsPath(addressFile) },
    cwd: prefix.installed,
    stdio: 'ignore',
  })
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)))
  const address = (async () => {
    await waitFor(() => fs.existsSync(addressFile) && fs.readFileSync(addressFile, 'utf8').trim() !== '', { timeout: 60000, what: 'launcher address' })
    return fs.readFileSync(addressFile, 'utf8').trim()
  })()
  // A start that hands over to the helper need not await its address.
  address.catch(() => {})
  return { child, exited, address }
}

function writeSettings(prefix, settings) {
  fs.mkdirSync(prefix.settings, { recursive: true })
  // The update when the launcher opens stays off: these tests are about the launcher's own files.
  const lines = Object.entries({ 'auto-update': false, ...settings }).map(([k, v]) => `${k} = ${JSON.stringify(v)}`)
  fs.writeFileSync(path.join(prefix.settings, 'config.toml'), lines.join('\n') + '\n')
}

let v1, v2, browser, service
before(async () => {
  v1 = makeSetup('1.0.0')
  v2 = makeSetup('2.0.0')
  browser = await launchBrowser()
  service = await startService()
})
after(async () => {
  await browser?.close()
  await service?.stop()
  fs.rmSync(work, { recursive: true, force: true })
})

describe('the Windows setup', () => {
  test('every executable it ships is signed, inside the setup too, and a changed byte breaks the signature', async () => {
    const unpacked = path.join(work, 'unpacked')
    const r = spawnSync('7z', ['x', `-o${unpacked}`, v1.setup], { encoding: 'utf8' })
    assert.equal(r.status, 0, r.stderr)
    const shipped = [v1.setup, ...['orvo-updater-client.exe', 'update-helper.exe', 'uninstall.exe'].map((f) => path.join(unpacked, f)),
      path.join(v1.release, 'orvo-updater-client.exe'), path.join(v1.release, 'update-helper.exe')]
    const verify = (file) => spawnSync('osslsigncode', ['verify', '-CAfile', path.join(testCa, 'ca.pem'), '-in', file], { encoding: 'utf8' })
    for (const file of shipped) assert.equal(verify(file).status, 0, `${file}: ${verify(file).stdout}`)
    // A publisher's PKCS#12 file, its password read from a file, signs as well.
    const p12 = path.join(work, 'publisher.p12')
    const password = path.join(work, 'password')
    fs.writeFileSync(password, 'correct horse\n')
    assert.equal(spawnSync('openssl', ['pkcs12', '-export', '-in', path.join(testCa, 'signer.pem'), '-inkey', path.join(testCa, 'signer.key'),
      '-out', p12, '-passout', `file:${password}`]).status, 0)
    const copy = path.join(work, 'helper-p12.exe')
    fs.copyFileSync(path.join(build, 'update-helper', 'update-helper.exe'), copy)
    const signed = spawnSync(path.join(source, 'scripts/sign'), ['--mode', 'pkcs12', '--pkcs12', p12, '--password-file', password, copy], { encoding: 'utf8' })
    assert.equal(signed.status, 0, signed.stderr)
    assert.equal(verify(copy).status, 0)

    // A key on a PKCS#11 token (SoftHSM standing in for a hardware or cloud key), its PIN read
    // from a file.
    const hsm = path.join(work, 'hsm')
    fs.mkdirSync(path.join(hsm, 'tokens'), { recursive: true })
    fs.writeFileSync(path.join(hsm, 'softhsm2.conf'), `directories.tokendir = ${hsm}/tokens\nobjectstore.backend = file\n`)
    const hsmEnv = { ...process.env, SOFTHSM2_CONF: path.join(hsm, 'softhsm2.conf') }
    const run = (cmd, args) => {
      const r = spawnSync(cmd, args, { env: hsmEnv, encoding: 'utf8' })
      assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`)
    }
    run('softhsm2-util', ['--init-token', '--free', '--label', 'orvo-test', '--pin', '1234', '--so-pin', '5678'])
    run('openssl', ['pkcs8', '-topk8', '-nocrypt', '-in', path.join(testCa, 'signer.key'), '-out', path.join(hsm, 'key.p8')])
    run('softhsm2-util', ['--import', path.join(hsm, 'key.p8'), '--token', 'orvo-test', '--label', 'signer', '--id', '01', '--pin', '1234'])
    fs.writeFileSync(path.join(hsm, 'pin'), '1234\n')
    const onToken = path.join(work, 'helper-pkcs11.exe')
    fs.copyFileSync(path.join(build, 'update-helper', 'update-helper.exe'), onToken)
    run(path.join(source, 'scripts/sign'), ['--mode', 'pkcs11', '--pkcs11-module', '/usr/lib/softhsm/libsofthsm2.so',
      '--key', 'pkcs11:token=orvo-test;object=signer;type=private', '--certs', path.join(testCa, 'signer.pem'),
      '--password-file', path.join(hsm, 'pin'), onToken])
    assert.equal(verify(onToken).status, 0)

    // With a time-stamping authority named, the signature carries its RFC 3161 timestamp.
    const tsa = await startTsa(path.join(work, 'tsa'), testCa)
    try {
      const stamped = path.join(work, 'helper-stamped.exe')
      fs.copyFileSync(path.join(build, 'update-helper', 'update-helper.exe'), stamped)
      // Not spawnSync: the authority answers from this process.
      const signing = spawn(path.join(source, 'scripts/sign'), ['--mode', 'test', '--test-ca', testCa, '--timestamp', tsa.url, stamped], { stdio: 'inherit' })
      assert.equal(await new Promise((resolve) => signing.on('exit', resolve)), 0)
      assert.equal(tsa.requests(), 1)
      const checked = spawnSync('osslsigncode', ['verify', '-CAfile', path.join(testCa, 'ca.pem'), '-TSA-CAfile', path.join(testCa, 'ca.pem'), '-in', stamped], { encoding: 'utf8' })
      assert.equal(checked.status, 0, checked.stdout)
      assert.match(checked.stdout, /The signature is timestamped:[\s\S]*Timestamp Server Signature verification: ok/)
    } finally {
      await tsa.stop()
    }

    const changed = path.join(work, 'changed.exe')
    const bytes = fs.readFileSync(path.join(unpacked, 'orvo-updater-client.exe'))
    bytes[4096] ^= 1
    fs.writeFileSync(changed, bytes)
    assert.notEqual(verify(changed).status, 0)
    // Every program asks for no elevation.
    for (const file of [v1.setup, path.join(unpacked, 'orvo-updater-client.exe'), path.join(unpacked, 'uninstall.exe')]) {
      assert.match(fs.readFileSync(file, 'latin1'), /level=["']asInvoker["']/, file)
    }
  })

  test('a silent install goes to the user, and the launcher it installed installs the game from the service', async () => {
    const prefix = newPrefix()
    try {
      assert.equal(prefix.wine([v1.setup, '/S']).status, 0)
      for (const f of ['orvo-updater-client.exe', 'update-helper.exe', 'uninstall.exe', 'CHANGELOG.md', 'THIRD-PARTY-NOTICES.txt']) {
        assert.ok(fs.existsSync(path.join(prefix.installed, f)), f)
      }
      assert.match(fs.readFileSync(path.join(prefix.installed, 'THIRD-PARTY-NOTICES.txt'), 'utf8'), /libcurl[\s\S]*libsodium[\s\S]*vue-router/)
      assert.ok(fs.existsSync(path.join(prefix.startMenu, `${PRODUCT}.lnk`)))
      assert.ok(!fs.existsSync(path.join(prefix.home, 'Desktop', `${PRODUCT}.lnk`)), 'no desktop shortcut unless asked')
      const values = entry(prefix)
      const folder = 'C:\\users\\' + path.basename(prefix.home) + '\\AppData\\Local\\Programs\\' + PRODUCT
      assert.deepEqual({ ...values, EstimatedSize: undefined }, {
        DisplayName: PRODUCT, DisplayVersion: '1.0.0', Publisher: 'Orvo', DisplayIcon: `${folder}\\orvo-updater-client.exe,0`,
        InstallLocation: folder, UninstallString: `"${folder}\\uninstall.exe"`, QuietUninstallString: `"${folder}\\uninstall.exe" /S`,
        NoModify: '0x1', NoRepair: '0x1', EstimatedSize: undefined,
      })
      assert.ok(parseInt(values.EstimatedSize, 16) > 1000)
      assert.doesNotMatch(prefix.registryFile('system.reg'), /OrvoUpdaterClient|Orvo Updater Client/i, 'nothing under HKLM')

      const game = path.join(prefix.home, 'game')
      fs.mkdirSync(game)
      writeSettings(prefix, { server: service.url, 'secret-key': service.key, 'game-folder': `C:\\users\\${path.basename(prefix.home)}\\game` })
      const launcher = startInstalled(prefix)
      const { page } = await openPage(browser, (await launcher.address).replace(/index\.html$/, 'index.html#/game-client-updating'))
      await page.getByRole('button', { name: 'Check for Updates' }).click()
      const update = page.getByRole('button', { name: 'Update', exact: true })
      await waitFor(async () => !(await update.isDisabled()), { timeout: 60000, what: 'update enabled' })
      await update.click()
      await page.locator('[data-test=current-version]', { hasText: '1.2.0' }).waitFor({ timeout: 120000 })
      assert.ok(fs.existsSync(path.join(game, 'tolvenar.exe')))
      assert.ok(fs.existsSync(path.join(game, 'version.json')))
      await page.close()
      assert.equal(await launcher.exited, 0)
    } finally {
      prefix.stop()
    }
  })

  test('upgrade keeps settings and game and one entry; a running launcher, an older setup or a folder nobody can write stop it', async () => {
    const prefix = newPrefix()
    try {
      assert.equal(prefix.wine([v1.setup, '/S']).status, 0)
      writeSettings(prefix, { server: service.url, 'secret-key': service.key })
      const game = path.join(prefix.settings, 'game_files')
      fs.mkdirSync(game, { recursive: true })
      fs.writeFileSync(path.join(game, 'save.dat'), 'progress')
      const settingsBefore = fs.readFileSync(path.join(prefix.settings, 'config.toml'), 'utf8')

      assert.equal(prefix.wine([v2.setup, '/S']).status, 0)
      assert.equal(entry(prefix).DisplayVersion, '2.0.0')
      const list = prefix.wine(['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall']).stdout
      assert.equal(list.split(/\r?\n/).filter((l) => /Orvo/i.test(l)).length, 1, list)
      assert.equal(fs.readFileSync(path.join(prefix.settings, 'config.toml'), 'utf8'), settingsBefore)
      assert.equal(fs.readFileSync(path.join(game, 'save.dat'), 'utf8'), 'progress')
      // The same version again repairs.
      fs.rmSync(path.join(prefix.installed, 'update-helper.exe'))
      assert.equal(prefix.wine([v2.setup, '/S']).status, 0)
      assert.ok(fs.existsSync(path.join(prefix.installed, 'update-helper.exe')))

      // Back to an older one: refused, with its reason in the log.
      assert.equal(prefix.wine([v1.setup, '/S']).status, 5)
      assert.equal(entry(prefix).DisplayVersion, '2.0.0')
      assert.match(setupLog(prefix), /2\.0\.0 is installed, which is newer/)

      // While the installed launcher runs, a silent setup changes nothing.
      const launcher = startInstalled(prefix)
      await launcher.address
      // (but its log, which the running launcher writes)
      const files = () => ({ ...tree(prefix.installed), 'log.json': undefined })
      const before = files()
      assert.equal(prefix.wine([v2.setup, '/S']).status, 3)
      assert.deepEqual(files(), before)
      assert.match(setupLog(prefix), /is running from/)
      launcher.child.kill('SIGTERM')
      prefix.stop()

      // A folder that cannot be written is refused before anything is copied. (Wine, as root,
      // writes where Windows would not; a folder standing where the setup's probe file must go
      // stops the write all the same.)
      const blocked = path.join(prefix.dir, 'drive_c', 'games', 'Blocked')
      fs.mkdirSync(path.join(blocked, '.orvo-setup-probe'), { recursive: true })
      assert.equal(prefix.wine([v2.setup, '/S', '/D=C:\\games\\Blocked']).status, 4)
      assert.deepEqual(fs.readdirSync(blocked), ['.orvo-setup-probe'])
      assert.match(setupLog(prefix), /cannot be written by you/)
    } finally {
      prefix.stop()
    }
  })

  test('uninstall keeps game and settings unless asked, then takes exactly the manifest files and no link target', () => {
    const prefix = newPrefix()
    try {
      assert.equal(prefix.wine([v1.setup, '/S', '/DesktopShortcut']).status, 0)
      assert.ok(fs.existsSync(path.join(prefix.home, 'Desktop', `${PRODUCT}.lnk`)))
      writeSettings(prefix, { server: service.url })
      const game = path.join(prefix.settings, 'game_files')
      const outside = path.join(prefix.home, 'elsewhere')
      const installGame = () => {
        fs.mkdirSync(path.join(game, 'data'), { recursive: true })
        fs.mkdirSync(outside, { recursive: true })
        for (const f of ['tolvenar.exe', 'data/a.pak']) fs.writeFileSync(path.join(game, f), 'game')
        fs.writeFileSync(path.join(outside, 'x.pak'), 'not the game')
        if (!fs.existsSync(path.join(game, 'linked'))) fs.symlinkSync(outside, path.join(game, 'linked'))
        const files = ['tolvenar.exe', 'data/a.pak', 'linked/x.pak'].map((p) => ({ path: p, hash: '00', size: 4, permissions: '644' }))
        fs.writeFileSync(path.join(game, 'version.json'), JSON.stringify({ version: '1.2.0', files }))
      }
      installGame()
      fs.writeFileSync(path.join(game, 'data', 'mine.txt'), 'the player\'s')

      // Silent: both kept.
      assert.equal(prefix.wine([path.join(prefix.installed, 'uninstall.exe'), '/S']).status, 0)
      spawnSync('wineserver', ['-w'], { env: prefix.env })
      assert.ok(!fs.existsSync(prefix.installed), 'the launcher folder is gone')
      assert.equal(entry(prefix), null)
      assert.ok(!fs.existsSync(path.join(prefix.startMenu, `${PRODUCT}.lnk`)))
      assert.ok(!fs.existsSync(path.join(prefix.home, 'Desktop', `${PRODUCT}.lnk`)))
      assert.ok(fs.existsSync(path.join(game, 'tolvenar.exe')))
      assert.ok(fs.existsSync(path.join(prefix.settings, 'config.toml')))

      // Asked to remove the game: exactly its files.
      assert.equal(prefix.wine([v1.setup, '/S']).status, 0)
      assert.equal(prefix.wine([path.join(prefix.installed, 'uninstall.exe'), '/S', '/RemoveGame']).status, 0)
      spawnSync('wineserver', ['-w'], { env: prefix.env })
      for (const gone of ['tolvenar.exe', 'data/a.pak', 'version.json']) assert.ok(!fs.existsSync(path.join(game, gone)), gone)
      assert.equal(fs.readFileSync(path.join(game, 'data', 'mine.txt'), 'utf8'), 'the player\'s')
      assert.equal(fs.readFileSync(path.join(outside, 'x.pak'), 'utf8'), 'not the game')
      assert.ok(fs.existsSync(path.join(prefix.settings, 'config.toml')), 'settings kept')

      // Asked to remove the settings: the game inside the settings folder stays.
      installGame()
      assert.equal(prefix.wine([v1.setup, '/S']).status, 0)
      assert.equal(prefix.wine([path.join(prefix.installed, 'uninstall.exe'), '/S', '/RemoveSettings']).status, 0)
      spawnSync('wineserver', ['-w'], { env: prefix.env })
      assert.ok(!fs.existsSync(path.join(prefix.settings, 'config.toml')))
      assert.ok(fs.existsSync(path.join(game, 'tolvenar.exe')))
    } finally {
      prefix.stop()
    }
  })

  test('a self-update of the installed launcher brings the entry\'s version along', async () => {
    const prefix = newPrefix()
    const updates = await startService()
    try {
      // Release 0.2.0-b of the launcher: build B with the setup's helper and changelog.
      const release = fs.mkdtempSync(path.join(work, 'release-b-'))
      fs.copyFileSync(process.env.ORVO_LAUNCHER_B, path.join(release, 'orvo-updater-client.exe'))
      fs.copyFileSync(path.join(v1.release, 'update-helper.exe'), path.join(release, 'update-helper.exe'))
      fs.writeFileSync(path.join(release, 'CHANGELOG.md'), '# Launcher 0.2.0\n')
      // Signed as a publisher signs a release, and still signed once in place.
      const signed = spawnSync(path.join(source, 'scripts/sign'), ['--mode', 'test', '--test-ca', testCa, path.join(release, 'orvo-updater-client.exe')], { encoding: 'utf8' })
      assert.equal(signed.status, 0, signed.stderr)
      const releaseSha = sha(path.join(release, 'orvo-updater-client.exe'))
      updates.tool(['publish', '--data', updates.data, 'orvo-updater-client', '0.2.0-b', release])

      assert.equal(prefix.wine([v1.setup, '/S']).status, 0)
      writeSettings(prefix, { server: updates.url, 'secret-key': updates.key })
      const launcher = startInstalled(prefix)
      // The offer is Windows' own message box: pressed as a player would.
      const press = (title, button) => prefix.wine([process.env.ORVO_PRESS_BUTTON, title, button])
      assert.equal(press('Client Update Available', 'yes').status, 0)
      assert.equal(await launcher.exited, 0)
      await waitFor(() => entry(prefix)?.DisplayVersion === '0.2.0-b', { timeout: 120000, what: 'DisplayVersion 0.2.0-b' })
      const installedExe = path.join(prefix.installed, 'orvo-updater-client.exe')
      assert.equal(sha(installedExe), releaseSha)
      assert.equal(spawnSync('osslsigncode', ['verify', '-CAfile', path.join(testCa, 'ca.pem'), '-in', installedExe]).status, 0)
      press('Show Changelog', 'no')
    } finally {
      prefix.stop()
      await updates.stop()
    }
  })
})
