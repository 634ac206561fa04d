// A publisher on release day: signs in to the service's dashboard with a key that may publish (a
// player's key is refused), sees the rollout's adoption chart and the release the health rule
// paused with the rule's reason, resumes it (and the service offers it again), reads the health
// figures and the crash groups, deletes a report, in English and German, by keyboard, at a
// desktop's and a phone's width; axe-core finds nothing serious on any view.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { launchBrowser, startService, waitFor } from '../e2e/launcher.js'

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

async function seriousFindings(page, where) {
  // Through the debugger rather than a script tag: the pages' policy lets no script in that they
  // did not bring.
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource)
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] })
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 3) }))
  })
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${where}: ${v.id} (${v.impact}) at ${v.nodes.join(', ')}`)
}

// Health events as launchers send them: `n` of one kind and outcome.
function events(n, event) {
  return Array.from({ length: n }, () => ({ target: 'tolvenar', channel: 'live', seconds: 60, ...event }))
}

const crashLog = (fault, i) =>
  `map ${i} loaded\nplayer joined\n${fault} at 0x${(0x7f000000 + i * 4096).toString(16)} in C:\\Users\\p${i}\\game.exe\n`

describe('the publisher dashboard', () => {
  let service
  let browser
  let playerKey = ''

  before(async () => {
    const release = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-dashboard-release-'))
    fs.writeFileSync(path.join(release, 'game.txt'), 'tolvenar 1.3.0\n')
    service = await startService({
      // A rule that judges with the few sessions this test sends, from four addresses it names
      // as a proxy in front of the service would.
      extraArgs: ['--health-min-sessions', '20', '--health-min-sources', '3', '--trusted-proxy', '127.0.0.1'],
      prepare: (data, tool) => {
        tool(['publish', '--data', data, '--percent', '25', 'tolvenar', '1.3.0', release])
        playerKey = tool(['keys', 'add', '--data', data, 'player', '--scope', 'updates']).trim()
      },
    })
    fs.rmSync(release, { recursive: true, force: true })
    const post = async (route, body, from = '10.0.0.1') => {
      const r = await fetch(service.url + route, {
        method: 'POST',
        headers: { 'X-API-Key': service.key, 'Content-Type': 'application/json', 'X-Forwarded-For': from },
        body: JSON.stringify(body),
      })
      assert.ok(r.ok, `${route}: ${r.status} ${await r.text()}`)
    }
    await post('/orvo/health/events', { events: [
      ...events(60, { kind: 'session', version: '1.2.0', outcome: 'clean' }),
      ...events(10, { kind: 'update', from: '1.2.0', to: '1.3.0', outcome: 'ok', bytes: 1000 }),
    ] })
    for (let source = 1; source <= 4; source++) {
      await post('/orvo/health/events', { events: [
        ...events(4, { kind: 'session', version: '1.3.0', outcome: 'clean' }),
        ...events(4, { kind: 'session', version: '1.3.0', outcome: 'crash', signal: 'SIGSEGV' }),
      ] }, `10.0.0.${source}`)
    }
    for (let i = 0; i < 6; i++) {
      const fault = i % 2 ? 'Segfault in the renderer' : 'Out of memory in the map loader'
      await post('/orvo/crashreport?arch=x86_64&os=windows&target=tolvenar', {
        platform: 'amd64', os: 'windows', target: 'tolvenar', version: i < 4 ? '1.3.0' : '1.2.0',
        date: '2027-01-03 10:00:00 +0000 UTC m=+1.000000000', log: crashLog(fault, i),
      })
    }
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await service?.stop()
  })

  test('shows the paused rollout and its reason, resumes it, and reads health and crashes', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
    page.setDefaultTimeout(10000)
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    await page.goto(`${service.url}/orvo/dashboard/`)
    await page.locator('input[type=password]').waitFor()
    assert.deepEqual(await seriousFindings(page, 'sign-in'), [])

    // A player's key may not publish: the page says so and keeps nothing.
    await page.locator('input[type=password]').fill(playerKey)
    await page.keyboard.press('Enter')
    await page.getByRole('alert').filter({ hasText: 'this API key may not publish releases' }).waitFor()
    assert.equal(await page.evaluate(() => sessionStorage.getItem('orvo-dashboard-key')), null)

    // The publisher signs in by keyboard alone.
    await page.locator('input[type=password]').fill(service.key)
    await page.keyboard.press('Enter')
    await page.getByLabel('Target').click()
    await page.getByRole('option', { name: 'tolvenar' }).click()
    await page.getByRole('listbox').waitFor({ state: 'detached' })
    const live = page.locator('section', { has: page.getByRole('heading', { name: 'Channel live' }) })
    await live.locator('.channel-state[data-state=paused-by-rule]').waitFor()
    const reason = await live.locator('.rule-reason').innerText()
    assert.match(reason, /The health rule paused this rollout: .*crash/i)
    const chart = live.getByRole('img')
    assert.match(await chart.getAttribute('aria-label'), /1\.2\.0 \d+(\.\d)?%.*1\.3\.0 \d+(\.\d)?%|1\.3\.0 \d+(\.\d)?%.*1\.2\.0 \d+(\.\d)?%/)
    assert.match(await live.locator('.command').innerText(), /^orvo-update-service release promote --data \S+ tolvenar VERSION --channel live/)
    assert.deepEqual(await seriousFindings(page, 'releases'), [])

    await live.getByRole('button', { name: 'Resume' }).click()
    await live.locator('.channel-state[data-state=rolling]').waitFor()
    const rollout = await (await fetch(`${service.url}/orvo/updates/rollout?target=tolvenar`, {
      headers: { 'X-API-Key': service.key },
    })).json()
    assert.deepEqual(rollout, { channel: 'live', current: '1.3.0', previous: '1.2.0', percent: 25, paused: false })
    assert.match(service.log(), /A publisher moved a channel from the dashboard/)

    // Health: the two releases side by side, and what the rule made of them.
    await page.getByRole('tab', { name: 'Health' }).click()
    await page.locator('.rule-state').first().waitFor()
    const figures = await page.locator('table').first().innerText()
    assert.match(figures, /Game sessions\s+32\s+60/)
    assert.match(figures, /Crash-free sessions\s+50%\s+100%/)
    assert.equal(await page.getByRole('img').count(), 2)
    assert.deepEqual(await seriousFindings(page, 'health'), [])

    // Crashes: six reports of two faults fall into two groups; one is read, then deleted.
    await page.getByRole('tab', { name: 'Crashes' }).click()
    const rows = page.locator('.crash-groups tbody tr')
    await waitFor(async () => (await rows.count()) === 2, { what: 'two crash groups' })
    assert.match(await rows.first().innerText(), /\b3\b/)
    assert.deepEqual(await seriousFindings(page, 'crashes'), [])
    await rows.first().getByRole('button').click()
    const dialog = page.getByRole('dialog')
    await dialog.locator('.crash-log').waitFor()
    assert.match(await dialog.locator('.crash-log').innerText(), /player joined/)
    assert.deepEqual(await seriousFindings(page, 'crash report'), [])
    await dialog.getByRole('button', { name: 'Delete' }).click()
    await page.getByRole('dialog').filter({ hasText: 'This cannot be undone' }).getByRole('button', { name: 'Delete' }).click()
    const reports = async () => (await rows.allInnerTexts()).map((t) => Number(t.split('\t')[1])).reduce((a, b) => a + b, 0)
    await waitFor(async () => (await reports()) === 5, { what: 'five reports left' })

    // German, and a phone's width with nothing cut off sideways.
    await page.getByLabel('Language').click()
    await page.getByRole('option', { name: 'Deutsch' }).click()
    await page.getByRole('listbox').waitFor({ state: 'detached' })
    await page.getByRole('tab', { name: 'Abstürze' }).waitFor()
    await page.getByRole('tab', { name: 'Releases' }).click()
    await page.getByRole('heading', { name: 'Kanal live' }).waitFor()
    assert.deepEqual(await seriousFindings(page, 'releases in German'), [])
    await page.setViewportSize({ width: 390, height: 844 })
    await page.waitForTimeout(300)
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone`)
    // Nothing of the header is cut off either: its controls wrap onto more lines.
    const cut = await page.evaluate(() => [...document.querySelectorAll('header .q-field, header .q-btn, [role=tab]')]
      .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1).map((e) => e.innerText))
    assert.deepEqual(cut, [])
    assert.deepEqual(errors, [])
  })
})
