import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeCertificates, makeInstallDir, openPage, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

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
