// What a player meets without reading a manual: the game installs itself when the launcher opens
// (and nothing is fetched when that is off), every page and dialog passes axe-core with no
// serious or critical finding, the keyboard reaches and works the controls, Escape answers
// dialogs as their safe button, failures lead with a sentence, and the pages speak German.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'
import { makeInstallDir, openPage, startService, waitFor, writeSettings, sharedBrowserAndService, withLauncher } from './launcher.js'

const shared = sharedBrowserAndService()
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

// The serious and critical findings of axe-core on the page as it stands, as readable lines.
async function accessibilityFindings(page, where) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ content: axeSource })
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] })
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 3) }))
  })
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${where}: ${v.id} (${v.impact}) at ${v.nodes.join(', ')}`)
}

// The controls of the page that Tab never reached, from the top of the page: every enabled,
// visible control in the Tab order must be (a tab bar is one stop, its arrows move along it).
async function unreachedByTab(page) {
  await page.evaluate(() => {
    const visible = (e) => {
      const r = e.getBoundingClientRect()
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('[aria-hidden=true], [inert]')
    }
    const candidates = document.querySelectorAll('button, a[href], input, textarea, select, [tabindex]')
    window.__controls = [...candidates].filter((e) => e.tabIndex >= 0 && !e.disabled && e.getAttribute('aria-disabled') !== 'true' && visible(e))
    window.__reached = new Set()
    document.addEventListener('focusin', (ev) => window.__reached.add(ev.target), true)
    document.activeElement?.blur()
  })
  const count = await page.evaluate(() => window.__controls.length)
  await page.locator('body').focus()
  for (let i = 0; i < count + 5; i++) await page.keyboard.press('Tab')
  return page.evaluate(() =>
    window.__controls
      .filter((c) => ![...window.__reached].some((r) => r === c || c.contains(r) || r.contains(c)))
      .map((c) => `${c.tagName.toLowerCase()} "${(c.getAttribute('aria-label') || c.textContent || '').trim().slice(0, 40)}"`),
  )
}

// Every text the launch page showed beside its button, in order, from the first render on.
async function recordLaunchStates(page) {
  await page.evaluate(() => {
    window.__states = []
    const note = () => {
      const text = document.querySelector('[data-test=launch-state]')?.textContent ?? ''
      if (text && window.__states.at(-1) !== text) window.__states.push(text)
    }
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true })
    note()
  })
  return () => page.evaluate(() => window.__states)
}

function requests(log, wanted) {
  return log.split('\n').filter((l) => l.includes('"message":"Request"') && l.includes(`"path":"${wanted}`))
}

describe('the update when the launcher opens', () => {
  test('on: a fresh start installs the game with no click, and Launch Game comes ready', async () => {
    const install = makeInstallDir()
    const game = path.join(install.dir, 'games', 'tolvenar')
    writeSettings(install, {
      server: shared.service.url,
      'secret-key': shared.service.key,
      'game-folder': game,
      'auto-update': true,
      // Slow enough for the page to show the install under way.
      'download-speed-limit': 200,
    })
    await withLauncher(install, {}, async (launcher) => {
      const { page, consoleErrors } = await openPage(shared.browser, await launcher.address)
      const states = await recordLaunchStates(page)
      const button = page.getByRole('button', { name: 'Launch Game' })
      await waitFor(async () => (await states()).some((s) => s.startsWith('Installing 1.2.0')), { what: 'the install under way' })
      assert.equal(await button.isDisabled(), true)
      await page.locator('[data-test=launch-bar][role=progressbar][aria-label="Update progress"]').waitFor()
      await waitFor(async () => !(await button.isDisabled()), { timeout: 30000, what: 'Launch Game enabled after the install' })
      assert.equal(await page.locator('[data-test=launch-state]').textContent(), 'Ready')
      const seen = await states()
      assert.match(seen.find((s) => s.startsWith('Installing')), /^Installing 1\.2\.0( — \d+%(, .+ left)?)?$/)
      assert.equal(seen.at(-1), 'Ready')
      assert.equal(JSON.parse(fs.readFileSync(path.join(game, 'version.json'), 'utf8')).version, '1.2.0')
      await waitFor(async () => (await page.getByRole('status').textContent()) === 'Update completed. Version 1.2.0 is installed.', { what: 'the completion announced' })

      // The updates page shows the run's outcome and its log.
      await page.evaluate(() => window.navigateToPath('/game-client-updating'))
      await waitFor(async () => (await page.locator('[data-test=current-version]').textContent()) === '1.2.0', { what: 'the installed version' })
      assert.equal(await page.locator('[data-test=latest-version]').textContent(), '1.2.0')
      assert.equal(await page.getByRole('button', { name: 'Update', exact: true }).isDisabled(), true)
      assert.deepEqual(consoleErrors, [])
      await page.close()
    })
  })

  test('off: nothing is fetched for the game until the player asks', async () => {
    const service = await startService()
    try {
      const install = makeInstallDir()
      writeSettings(install, { server: service.url, 'secret-key': service.key, 'game-folder': path.join(install.dir, 'game') })
      await withLauncher(install, {}, async (launcher) => {
        const { page, answers } = await openPage(shared.browser, await launcher.address)
        await waitFor(() => answers('App.GetConfiguration').length > 0 && answers('App.GameIsReady').length > 0, { what: 'the pages settled' })
        await page.waitForTimeout(1500)
        assert.equal(await page.locator('[data-test=launch-state]').textContent(), 'Not installed')
        // The launcher's own release check (its rollout, then its manifest) is all it asked for; no
        // game file at all.
        assert.equal(requests(service.log(), '/orvo/updates/latest_version').length, 1)
        assert.deepEqual(
          requests(service.log(), '/orvo/updates/').filter((l) => !l.includes('latest_version') && !l.includes('/orvo/updates/rollout')),
          [],
        )
        assert.equal(fs.existsSync(path.join(install.dir, 'game')), false)
        await page.close()
      })
    } finally {
      await service.stop()
    }
  })
})

describe('everyone can use it', () => {
  test('axe-core finds nothing serious on any page or dialog; keyboard and Escape work', async () => {
    const install = makeInstallDir()
    const game = path.join(install.dir, 'game')
    fs.mkdirSync(game)
    // A service that cannot be reached: the failure shows on the launch page as a player reads it.
    writeSettings(install, { server: 'http://127.0.0.1:1', 'websocket-server': 'ws://127.0.0.1:1', 'secret-key': 'k', 'game-folder': game, 'auto-update': true })
    await withLauncher(install, {}, async (launcher) => {
      const address = await launcher.address
      const { page } = await openPage(shared.browser, address)
      const findings = []
      // The launcher's own failed release check comes first as the core's dialog.
      const startDialog = page.getByRole('dialog')
      await startDialog.waitFor()
      findings.push(...(await accessibilityFindings(page, 'the core\'s dialog')))
      await page.keyboard.press('Escape')
      await startDialog.waitFor({ state: 'detached' })

      const notice = page.locator('[data-test=error-notice]')
      await notice.waitFor()
      assert.equal(await notice.locator('[data-test=error-sentence]').textContent(), 'The update server cannot be reached. Check your connection, or try again later.')
      assert.equal(await notice.locator('[data-test=error-detail]').count(), 0, 'the detail waits behind its toggle')
      await notice.getByRole('button', { name: 'Details' }).click()
      assert.match(await notice.locator('[data-test=error-detail]').textContent(), /Couldn't connect to server/)
      assert.equal(await notice.getByRole('button', { name: 'Hide details' }).getAttribute('aria-expanded'), 'true')
      findings.push(...(await accessibilityFindings(page, 'launch page with a failed update')))
      assert.deepEqual(await unreachedByTab(page), [], 'launch page')

      // Keyboard only: from the page's start, Tab reaches the tab bar at its current tab, the arrow
      // keys move along it (one stop in the Tab order for the whole bar), Enter opens the page.
      // The bar's one stop is its current tab, which the tabs mark once they have matched the route,
      // and only while the focus is outside the bar (within it, the arrow keys move it): the focus
      // the closed dialog gave back may be on a tab.
      await page.evaluate(() => document.activeElement?.blur())
      await page.locator('[role=tab][tabindex="0"]').first().waitFor({ timeout: 30000 })
      await page.locator('body').focus()
      const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim())
      let reached = null
      for (let i = 0; i < 15 && !reached; i++) {
        await page.keyboard.press('Tab')
        if ((await focused()) === 'Launch Game') reached = 'Launch Game'
      }
      assert.equal(reached, 'Launch Game', 'the tab bar is reached by Tab')
      await page.keyboard.press('ArrowRight')
      assert.equal(await focused(), 'Game Client Updating')
      await page.keyboard.press('Enter')
      await page.getByRole('heading', { level: 1, name: 'Game Client Updating' }).waitFor({ state: 'attached' })
      // The focused control shows a ring of its own, not only the library's shade.
      await page.keyboard.press('Tab')
      const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle)
      assert.equal(ring, 'solid')
      findings.push(...(await accessibilityFindings(page, 'updates page')))
      assert.deepEqual(await unreachedByTab(page), [], 'updates page')

      await page.getByRole('tab', { name: 'Changelog' }).click()
      await page.getByRole('button', { name: 'View Launcher Changelog' }).click()
      await page.locator('[data-test=changelog] a, [data-test=changelog] h1, [data-test=changelog] p').first().waitFor()
      findings.push(...(await accessibilityFindings(page, 'changelog')))

      await page.evaluate(() => window.navigateToPath('/server-control'))
      await page.getByRole('heading', { level: 1, name: 'Server Control' }).waitFor({ state: 'attached' })
      await page.getByRole('button', { name: 'Start Server' }).click()
      await page.locator('[data-test=error-notice]').waitFor()
      assert.equal(
        await page.locator('[data-test=error-sentence]').textContent(),
        'The game server\'s control service cannot be reached. Check "Server Address" in Config & Settings.',
      )
      findings.push(...(await accessibilityFindings(page, 'server control')))
      assert.deepEqual(await unreachedByTab(page), [], 'server control')

      await page.evaluate(() => window.navigateToPath('/config-settings'))
      await page.getByRole('heading', { level: 1, name: 'Config & Settings' }).waitFor({ state: 'attached' })
      await page.getByText('Debug Information').click()
      findings.push(...(await accessibilityFindings(page, 'settings')))
      assert.deepEqual(await unreachedByTab(page), [], 'settings')
      await page.getByRole('button', { name: 'Choose game folder' }).click()
      const picker = page.getByRole('dialog', { name: 'Select a folder' })
      await picker.waitFor()
      findings.push(...(await accessibilityFindings(page, 'folder picker')))
      await page.keyboard.press('Escape')
      await picker.waitFor({ state: 'detached' })
      assert.equal(await page.getByLabel('Game Install Directory').inputValue(), game, 'Escape picks nothing')

      await page.goto(address.replace(/index\.html$/, 'index.html#/no-such-page'))
      await page.getByRole('heading', { level: 1, name: 'Oops. Nothing here...' }).waitFor()
      findings.push(...(await accessibilityFindings(page, 'not-found page')))
      assert.deepEqual(findings, [])
      await page.close()
    })
  })

  test('in German the pages speak German, the tabs fit or scroll, and the answers stay the core\'s', async () => {
    const install = makeInstallDir()
    const game = path.join(install.dir, 'game')
    fs.mkdirSync(game)
    writeSettings(install, { server: shared.service.url, 'secret-key': shared.service.key, 'game-folder': game })
    await withLauncher(install, {}, async (launcher) => {
      const { page } = await openPage(shared.browser, await launcher.address, { locale: 'de-DE' })
      await page.getByRole('button', { name: 'Spiel starten' }).waitFor()
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'de')
      await page.locator('[data-test=launch-state]', { hasText: 'Nicht installiert' }).waitFor()
      // Every tab is inside the bar, or the bar offers its scroll arrows.
      const tabs = await page.evaluate(() => {
        const bar = document.querySelector('.q-header .q-tabs')
        const box = bar.getBoundingClientRect()
        const outside = [...bar.querySelectorAll('.q-tab')].filter((t) => t.getBoundingClientRect().right > box.right + 1).length
        const arrows = [...bar.querySelectorAll('.q-tabs__arrow')].filter((a) => !a.classList.contains('q-tabs__arrow--faded')).length
        return { outside, arrows }
      })
      assert.ok(tabs.outside === 0 || tabs.arrows > 0, `tabs outside the bar without arrows: ${JSON.stringify(tabs)}`)

      await page.getByRole('tab', { name: 'Aktualisierung des Spielclients' }).click()
      await page.getByRole('button', { name: 'Nach Aktualisierungen suchen' }).click()
      await waitFor(async () => (await page.getByRole('textbox', { name: 'Aktualisierungsprotokoll' }).inputValue()).includes('Neue Version verfügbar: 1.2.0'), { what: 'the German log line' })
      assert.deepEqual(await accessibilityFindings(page, 'German updates page'), [])
      await page.close()
    })
  })
})
