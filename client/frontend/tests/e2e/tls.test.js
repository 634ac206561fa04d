import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { makeInstallDir, openPage, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

// A certificate authority of the test's own and a certificate for the loopback address, made with
// Debian's openssl, as an operator would make them for a private service.
function makeCertificates() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-e2e-tls-'))
  const run = (...args) => {
    const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' })
    if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`)
  }
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Orvo Test CA')
  run('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1')
  fs.writeFileSync(path.join(dir, 'san.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n')
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'san.cnf')
  return { dir, ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') }
}

const certificates = makeCertificates()
const shared = sharedBrowserAndService({ extraArgs: ['--tls-cert', certificates.cert, '--tls-key', certificates.key] })

function installFor(service) {
  const install = makeInstallDir()
  writeSettings(install, { server: service.url, 'secret-key': service.key, 'game-folder': path.join(install.dir, 'game') })
  fs.mkdirSync(path.join(install.dir, 'game'))
  return install
}

describe('the launcher program against the service over TLS', () => {
  test('trusting the operator\'s authority through ORVO_CA_FILE, it checks for updates', async () => {
    assert.match(shared.service.url, /^https:\/\/127\.0\.0\.1:\d+$/)
    const install = installFor(shared.service)
    await withLauncher(install, { env: { ORVO_CA_FILE: certificates.ca } }, async (launcher) => {
      const { page } = await openPage(shared.browser, (await launcher.address).replace(/index\.html$/, 'index.html#/game-client-updating'))
      await page.getByRole('button', { name: 'Check for Updates' }).click()
      await waitFor(async () => (await page.getByLabel('Update Log').inputValue()).includes('New version available: 1.2.0\n'), { what: 'new version' })
      assert.equal(await page.getByRole('dialog').count(), 0, 'the start-up check passed quietly')
      await page.close()
    })
  })

  test('without the authority, the service\'s certificate is refused and the player is told', async () => {
    const install = installFor(shared.service)
    await withLauncher(install, { env: { ORVO_CA_FILE: '' } }, async (launcher) => {
      const { page } = await openPage(shared.browser, await launcher.address)
      const refused = page.getByRole('dialog', { name: 'Orvo Updater Client' })
      await refused.getByText('Error checking for client update').waitFor()
      assert.match(await refused.innerText(), /certificate/i)
      await page.close()
    })
  })
})

process.on('exit', () => fs.rmSync(certificates.dir, { recursive: true, force: true }))
