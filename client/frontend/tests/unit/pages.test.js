import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Quasar } from 'quasar'
import { quasarOptions } from '../../src/quasar-options.js'
import { i18n, systemLocale } from '../../src/i18n/index.js'
import en from '../../src/i18n/en.js'
import de from '../../src/i18n/de.js'
import { explainError } from '../../src/errors.js'
import { launchState, run } from '../../src/update-run.js'
import { connectBridge, deliver } from '../../src/bridge/index.js'
import ServerControl from '../../src/pages/ServerControl.vue'
import GameClientUpdating from '../../src/pages/GameClientUpdating.vue'
import MainLayout from '../../src/layouts/MainLayout.vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { interpretMessage, keyProtocol, statusColor } from '../../src/pages/server-control.js'
import { channelChoices, configFromRecord, recordFromConfig, requiredRule } from '../../src/pages/config-settings.js'
import { doneRatio, formatBytes, statusLine, planLine } from '../../src/pages/update-status.js'

describe('server console protocol', () => {
  test('messages from a table', () => {
    const cases = [
      ['{"type":"status","status":"running"}', { status: 'Running' }],
      ['{"type":"status","status":"starting"}', { status: 'Stopped' }],
      ['{"type":"status"}', { status: 'Stopped' }],
      ['{"type":"log","message":"no line break"}', { append: 'no line break' }],
      ['{"type":"log","message":"line\\n"}', { append: 'line\n' }],
      ['{"type":"metrics","cpu":3}', {}],
      [new ArrayBuffer(7), { reply: true }],
    ]
    for (const [data, effect] of cases) expect(interpretMessage(data)).toEqual(effect)
    expect(interpretMessage('not json').error).toBeInstanceOf(Error)
    expect(interpretMessage('42').error).toBeInstanceOf(Error)
  })

  test('the key travels as a protocol token and colours follow the status', () => {
    expect(keyProtocol('abc')).toBe('orvo.key.YWJj')
    expect(keyProtocol('ü?>')).toMatch(/^orvo\.key\.[A-Za-z0-9_-]+$/)
    expect([statusColor('Running'), statusColor('Stopped'), statusColor('Unknown')]).toEqual(['#4caf50', '#f44336', ''])
  })
})

describe('settings form', () => {
  test('the record round-trips with every key, empty values included', () => {
    const record = {
      server: '', 'websocket-server': 'ws://x', 'game-folder': '/g', 'auto-update': false,
      'secret-key': 'k', 'game-cmd': '', 'log-level': 'warn', 'log-file': 'stdout',
    }
    expect(recordFromConfig(configFromRecord(record))).toEqual(record)
    expect(requiredRule('')).toBe('Field is required')
    expect(requiredRule('x')).toBe(true)
  })

  test('the channel choices: live saved as empty, the listed ones, and a saved one no longer listed', () => {
    const listed = [{ name: 'live', private: false }, { name: 'beta', private: true }]
    expect(channelChoices(listed, '').map((c) => [c.value, c.private])).toEqual([['', false], ['beta', true]])
    expect(channelChoices([], 'beta').map((c) => c.value)).toEqual(['', 'beta'])
    expect(channelChoices(undefined, 'beta').map((c) => c.value)).toEqual(['', 'beta'])
    expect(channelChoices(listed, 'beta').map((c) => c.value)).toEqual(['', 'beta'])
  })
})

describe('ServerControl page', () => {
  let sockets, fetches, calls
  beforeEach(() => {
    sockets = []
    fetches = []
    calls = []
    connectBridge({ send: (m) => calls.push(m) })
    class FakeSocket {
      constructor(url, protocols) {
        this.url = url
        this.protocols = protocols
        this.sent = []
        this.closed = false
        sockets.push(this)
      }
      send(data) {
        this.sent.push(data)
      }
      close() {
        this.closed = true
      }
    }
    vi.stubGlobal('WebSocket', FakeSocket)
    vi.stubGlobal('fetch', vi.fn(async (url, options) => {
      fetches.push([url, options])
      return { status: 200, json: async () => (url.endsWith('/status') ? { status: 'stopped' } : { message: 'Server started' }) }
    }))
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  function mountPage() {
    // A page outside the layout: QPage wants a QLayout around it, which the test does not need.
    return mount(ServerControl, {
      global: { plugins: [[Quasar, quasarOptions], i18n], stubs: { QPage: { template: '<div><slot /></div>' } } },
    })
  }

  test('a failed settings call leaves the status unknown and opens nothing', async () => {
    const page = mountPage()
    await flushPromises()
    deliver({ id: calls[0].id, error: 'no core' })
    await flushPromises()
    expect(page.text()).toContain('Server Status: Unknown')
    expect(sockets).toHaveLength(0)
    expect(fetches).toHaveLength(0)
    page.unmount()
  })

  test('plain requests and stream messages, and closing on leave', async () => {
    const page = mountPage()
    await flushPromises()
    deliver({ id: calls[0].id, result: { server: 'http://svc', 'websocket-server': 'ws://svc', 'secret-key': 'abc' } })
    await flushPromises()
    expect(fetches).toEqual([['http://svc/orvo/control/status', {}]])
    expect(sockets[0].url).toBe('ws://svc/orvo/control/output')
    expect(sockets[0].protocols).toBeUndefined()
    const socket = sockets[0]
    for (const data of ['{"type":"log","message":"no break"}', '{"type":"log","message":" here\\n"}', 'garbage', '{"type":"other"}', '{"type":"status","status":"running"}']) {
      socket.onmessage({ data })
    }
    socket.onmessage({ data: new ArrayBuffer(3) })
    await flushPromises()
    const output = page.find('textarea').element.value
    expect(output).toBe('no break here\n')
    expect(page.text()).toContain('Server Status: Running')
    expect(socket.sent).toHaveLength(1)
    expect(socket.sent[0].byteLength).toBe(0)
    expect(console.error).toHaveBeenCalledWith('Failed to parse message or unexpected message type:', expect.any(Error), 'garbage')
    socket.onclose({ code: 1006 })
    expect(sockets).toHaveLength(1)
    page.unmount()
    expect(socket.closed).toBe(true)
  })

  test('a service that asks for the key gets it: once per request kind, then always', async () => {
    fetch.mockImplementation(async (url, options) => {
      fetches.push([url, options])
      if (options?.headers?.['X-API-Key'] !== 'abc') return { status: 401, json: async () => ({ message: 'missing or invalid API key' }) }
      return { status: 200, json: async () => (url.endsWith('/status') ? { status: 'stopped' } : { message: 'Server started' }) }
    })
    const page = mountPage()
    await flushPromises()
    deliver({ id: calls[0].id, result: { server: 'http://svc', 'websocket-server': 'ws://svc', 'secret-key': 'abc' } })
    await flushPromises()
    expect(fetches.map(([, options]) => options.headers?.['X-API-Key'])).toEqual([undefined, 'abc'])
    expect(page.text()).toContain('Server Status: Stopped')

    sockets[0].onclose({ code: 4401 })
    expect(sockets).toHaveLength(2)
    expect(sockets[1].protocols).toEqual(['orvo.v1', 'orvo.key.YWJj'])
    sockets[1].onclose({ code: 4401 })
    expect(sockets).toHaveLength(2)

    fetches.length = 0
    await page.findAll('button').find((b) => b.text() === 'Start Server').trigger('click')
    await flushPromises()
    expect(fetches.map(([url, options]) => [url, options.method, options.headers?.['X-API-Key']])).toEqual([
      ['http://svc/orvo/control/start', 'POST', 'abc'],
      ['http://svc/orvo/control/status', undefined, 'abc'],
    ])
    expect(page.find('textarea').element.value).toBe('Sending start request to server...\nServer response: Server started\n')
    page.unmount()
  })

  test('a failed start request is written to the output', async () => {
    const page = mountPage()
    await flushPromises()
    deliver({ id: calls[0].id, result: { server: 'http://svc', 'websocket-server': 'ws://svc', 'secret-key': '' } })
    await flushPromises()
    fetch.mockImplementationOnce(async () => {
      throw new TypeError('Failed to fetch')
    })
    await page.findAll('button').find((b) => b.text() === 'Start Server').trigger('click')
    await flushPromises()
    expect(page.find('textarea').element.value).toBe('Sending start request to server...\nError starting server: Failed to fetch\n')
    page.unmount()
  })
})

// A core with an installed 1.0 and a 2.0 on the service, whose DownloadAndUpdate waits until the
// test ends it: `finishUpdate(error)` fails it with the error, or completes it without one.
function coreHoldingTheUpdate() {
  const core = {
    sent: [],
    finishUpdate: null,
    answers: {
      CheckIfGameFolderExists: true,
      GetLocalVersionString: '1.0',
      CheckUpdatesFor: null,
      GetRemoteVersion: { version: '2.0', files: [] },
      GetFilesToUpdate: [{ path: 'a.pak', size: 1, hash: 'h', permissions: '644' }],
      CancelUpdate: null,
      GetChangelogHTML: '<p>notes</p>',
    },
  }
  connectBridge({
    send: (m) => {
      core.sent.push(m.method)
      if (m.method === 'DownloadAndUpdate') core.finishUpdate = (error) => deliver(error ? { id: m.id, error } : { id: m.id, result: null })
      else queueMicrotask(() => deliver({ id: m.id, result: core.answers[m.method] }))
    },
  })
  return core
}

// The updates page on a router of its own, and a finder of its buttons by label.
async function mountUpdatesPage() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: GameClientUpdating }] })
  await router.push('/')
  const page = mount(GameClientUpdating, {
    global: { plugins: [[Quasar, quasarOptions], i18n, router], stubs: { QPage: { template: '<div><slot /></div>' } } },
  })
  const button = (label) => page.findAll('button').find((b) => b.text() === label)
  return { page, button }
}

describe('updates page', () => {
  afterEach(() => vi.restoreAllMocks())

  test('an update after which the core knows no installed version leaves nothing to update', async () => {
    const answers = {
      CheckIfGameFolderExists: true,
      GetLocalVersionString: '',
      CheckUpdatesFor: null,
      GetRemoteVersion: { version: '2.0', files: [] },
      GetFilesToUpdate: [{ path: 'a.pak', size: 1, hash: 'h', permissions: '644' }],
      DownloadAndUpdate: null,
      GetChangelogHTML: '<p>notes</p>',
    }
    connectBridge({ send: (m) => queueMicrotask(() => deliver({ id: m.id, result: answers[m.method] })) })
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const { page, button } = await mountUpdatesPage()
    await flushPromises()
    await button('Check for Updates').trigger('click')
    await flushPromises()
    expect(page.get('[data-test=latest-version]').text()).toBe('2.0')
    expect(button('Update').attributes('disabled')).toBeUndefined()
    await button('Update').trigger('click')
    await flushPromises()
    expect(page.get('[data-test=current-version]').text()).toBe('NA')
    expect(page.get('[data-test=latest-version]').text()).toBe('NA')
    expect(button('Update').attributes('disabled')).toBeDefined()
    page.unmount()
  })

  test('while an update runs, its figures show and Cancel asks the core to stop it', async () => {
    const core = coreHoldingTheUpdate()
    const { sent } = core
    const finishUpdate = (error) => core.finishUpdate(error)
    const { page, button } = await mountUpdatesPage()
    await flushPromises()
    await button('Check for Updates').trigger('click')
    await flushPromises()
    await button('Update').trigger('click')
    await flushPromises()
    expect(page.get('[data-test=update-bar]').attributes('role')).toBe('progressbar')
    deliver({
      event: 'updateStatus',
      payload: {
        bytesDone: 512 * 1024,
        bytesTotal: 2 * 1024 * 1024,
        filesDone: 1,
        filesTotal: 3,
        bytesPerSecond: 1024 * 1024,
        secondsLeft: 2,
        bytesToFetch: 1536 * 1024,
        bytesToWrite: 2 * 1024 * 1024,
        bytesFree: 5 * 1024 ** 3,
      },
    })
    await flushPromises()
    expect(page.get('[data-test=update-figures]').text()).toBe('512.0 KiB of 2.0 MiB · 1 of 3 files · 1.0 MiB/s · 2 s left')
    expect(page.get('[data-test=update-plan]').text()).toBe('1.5 MiB to download · 2.0 MiB to write · 5.0 GiB free on the drive')
    expect(page.get('[data-test=update-bar]').attributes('aria-valuenow')).toBe('0.25')
    await button('Cancel').trigger('click')
    await flushPromises()
    expect(sent).toContain('CancelUpdate')
    finishUpdate('Update cancelled')
    await flushPromises()
    expect(page.find('[data-test=update-bar]').exists()).toBe(false)
    expect(page.vm.$el.textContent + page.get('textarea').element.value).toContain('Update cancelled; what was downloaded is kept for the next update.')
    page.unmount()
  })

  test('Verify files hashes everything and lets Update repair what differs, same version or not', async () => {
    const sent = []
    const answers = {
      CheckIfGameFolderExists: true,
      GetLocalVersionString: '2.0',
      CheckUpdatesFor: null,
      GetRemoteVersion: { version: '2.0', files: [] },
      VerifyFiles: [{ path: 'a.pak', size: 1, hash: 'h', permissions: '644' }],
    }
    connectBridge({
      send: (m) => {
        sent.push(m.method)
        queueMicrotask(() => deliver({ id: m.id, result: answers[m.method] }))
      },
    })
    const { page, button } = await mountUpdatesPage()
    await flushPromises()
    await button('Verify files').trigger('click')
    await flushPromises()
    expect(sent.slice(-3)).toEqual(['CheckUpdatesFor', 'GetRemoteVersion', 'VerifyFiles'])
    expect(page.get('textarea').element.value).toContain('1 file differs from version 2.0; "Update" downloads it.')
    expect(button('Update').attributes('disabled')).toBeUndefined()

    answers.VerifyFiles = null
    await button('Verify files').trigger('click')
    await flushPromises()
    expect(page.get('textarea').element.value).toContain('All files match version 2.0.')
    expect(button('Update').attributes('disabled')).toBeDefined()
    page.unmount()
  })

  test.each([
    [null, null, ''],
    [{ bytesDone: 0, bytesTotal: 0, filesDone: 0, filesTotal: 0, bytesPerSecond: 0, secondsLeft: null }, null, '0 B of 0 B · 0 of 0 files'],
    [{ bytesDone: 3 * 1024 ** 3, bytesTotal: 4 * 1024 ** 3, filesDone: 10, filesTotal: 12, bytesPerSecond: 0, secondsLeft: null }, 0.75, '3.0 GiB of 4.0 GiB · 10 of 12 files'],
    [{ bytesDone: 100, bytesTotal: 100, filesDone: 1, filesTotal: 1, bytesPerSecond: 50, secondsLeft: 0 }, 1, '100 B of 100 B · 1 of 1 files · 50 B/s'],
    [
      { bytesDone: 100, bytesTotal: 100, filesDone: 0, filesTotal: 1, bytesPerSecond: 0, secondsLeft: 0, waitingFor: 'data/a.pak' },
      1,
      '100 B of 100 B · 0 of 1 files · waiting for data/a.pak, which another program is using',
    ],
    [
      { bytesDone: 3 * 1024 ** 2, bytesTotal: 4 * 1024 ** 2, filesDone: 0, filesTotal: 1, bytesPerSecond: 0, secondsLeft: null, bytesFetched: 1024 ** 2, bytesReused: 2 * 1024 ** 2 },
      0.75,
      '3.0 MiB of 4.0 MiB · 0 of 1 files · 1.0 MiB downloaded, 2.0 MiB reused from installed files',
    ],
  ])('figures of %j', (status, ratio, line) => {
    expect(doneRatio(status)).toBe(ratio)
    expect(statusLine(status)).toBe(line)
  })

  test.each([
    [null, ''],
    [{ bytesToFetch: 0, bytesToWrite: 0, bytesFree: null }, '0 B to download · 0 B to write'],
    [{ bytesToFetch: 100, bytesToWrite: 2048, bytesFree: 0 }, '100 B to download · 2.0 KiB to write · 0 B free on the drive'],
  ])('the plan of %j', (status, line) => {
    expect(planLine(status)).toBe(line)
  })

  test('sizes are written in binary units', () => {
    expect([0, 1023, 1024, 1536, 5 * 1024 ** 2, 7.25 * 1024 ** 4].map(formatBytes)).toEqual(['0 B', '1023 B', '1.0 KiB', '1.5 KiB', '5.0 MiB', '7.3 TiB'])
  })
})

describe('main layout', () => {
  test('the start warnings the core names show above every page, and none show without them', async () => {
    const cases = [
      { name: 'started as administrator', answer: ['runs with administrator rights'], shown: ['runs with administrator rights'] },
      { name: 'a normal start', answer: [], shown: [] },
      { name: 'a core without the call', error: 'unknown method', shown: [] },
    ]
    for (const c of cases) {
      connectBridge({
        send: (m) =>
          queueMicrotask(() =>
            deliver(m.method === 'StartWarnings' && !c.error ? { id: m.id, result: c.answer } : { id: m.id, error: c.error ?? 'no' }),
          ),
      })
      const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { template: '<p>page</p>' } }] })
      await router.push('/')
      const layout = mount(MainLayout, { global: { plugins: [[Quasar, quasarOptions], i18n, router] } })
      await flushPromises()
      expect(layout.findAll('[data-test=start-warning]').map((b) => b.text()), c.name).toEqual(c.shown)
      expect(layout.text(), c.name).toContain('page')
      layout.unmount()
    }
  })
})

describe('the game update run', () => {
  test('Pause keeps what arrived and Resume goes on; Check for Updates waits while it runs', async () => {
    const core = coreHoldingTheUpdate()
    const { sent, answers } = core
    const finishUpdate = (error) => core.finishUpdate(error)
    const { page, button } = await mountUpdatesPage()
    await flushPromises()
    await button('Check for Updates').trigger('click')
    await flushPromises()
    await button('Update').trigger('click')
    await flushPromises()
    expect(button('Check for Updates').attributes('disabled')).toBeDefined()
    await page.get('[data-test=pause]').trigger('click')
    await flushPromises()
    expect(sent.filter((m) => m === 'CancelUpdate')).toHaveLength(1)
    finishUpdate('Update cancelled')
    await flushPromises()
    expect(run.phase).toBe('paused')
    expect(page.get('textarea').element.value).toContain('Update paused; "Resume" goes on from what was downloaded.')
    expect(page.find('[data-test=update-bar]').exists()).toBe(true)

    await page.get('[data-test=resume]').trigger('click')
    await flushPromises()
    expect(sent.filter((m) => m === 'DownloadAndUpdate')).toHaveLength(2)
    answers.GetLocalVersionString = '2.0'
    finishUpdate(null)
    await flushPromises()
    expect(run.phase).toBe('done')
    expect(page.get('[data-test=current-version]').text()).toBe('2.0')
    expect(run.log).toContain('Update completed successfully!')
    expect(page.get('[data-test=changelog]').html()).toContain('notes')
    expect(button('Check for Updates').attributes('disabled')).toBeUndefined()
    page.unmount()
  })

  test('what the launch page says, and whether the game may start, from a table of states', () => {
    const status = { bytesDone: 45, bytesTotal: 100, filesDone: 1, filesTotal: 3, secondsLeft: 125 }
    const cases = [
      [{ phase: 'idle', installed: null }, false, false, 'Not installed', false],
      [{ phase: 'idle', installed: '1.0' }, true, false, 'Ready', true],
      [{ phase: 'done', installed: '1.0' }, false, true, 'Running', false],
      [{ phase: 'checking', installed: '1.0' }, true, false, 'Checking for updates…', false],
      [{ phase: 'updating', installed: '', version: '1.2.0', status }, false, false, 'Installing 1.2.0 — 45%, 2 min 5 s left', false],
      [{ phase: 'updating', installed: '1.0', version: '1.2.0', status: null }, true, false, 'Updating to 1.2.0', false],
      [{ phase: 'paused', installed: '', status }, false, false, 'Installing paused — 45%, 2 min 5 s left', false],
      // A failed check leaves an intact game startable; a failure after files were replaced does not.
      [{ phase: 'failed', installed: '1.0', filesTouched: false }, true, false, 'Ready', true],
      [{ phase: 'failed', installed: '1.0', filesTouched: true }, true, false, 'The update did not finish', false],
    ]
    for (const [state, ready, running, text, canLaunch] of cases) {
      const shown = launchState(state, ready, running)
      expect([shown.text, shown.canLaunch], JSON.stringify(state)).toEqual([text, canLaunch])
    }
  })

  test('errors lead with a sentence a player understands; the detail is kept whole', () => {
    const cases = [
      ['failed to send request: GET "http://x/orvo/updates/latest_version?arch=x": Failed to connect to x port 1 after 0 ms: Couldn\'t connect to server', 'The update server cannot be reached. Check your connection, or try again later.'],
      ['server returned status code 401', 'The update server did not accept the launcher\'s key. Check "Secret Authentication Key" in Config & Settings.'],
      ['server returned status code 503', 'The update server has a problem right now. Try again in a few minutes.'],
      ['write game.pak: No space left on device', 'The drive is full. Free some space, or choose another game folder, and try again.'],
      ['cannot replace game.pak: another program holds it (x.exe); close it and update again', 'Another program is using a game file. Close the game or that program, and try again.'],
      ['something nobody foresaw', 'Something went wrong. The details say what the launcher met.'],
    ]
    for (const [detail, sentence] of cases) expect(explainError(detail)).toEqual({ sentence, detail })
    expect(explainError('Failed to fetch', 'control').sentence).toBe('The game server\'s control service cannot be reached. Check "Server Address" in Config & Settings.')
    i18n.global.locale.value = 'de'
    expect(explainError('Failed to fetch').sentence).toBe('Der Aktualisierungsserver ist nicht erreichbar. Prüfen Sie Ihre Verbindung oder versuchen Sie es später erneut.')
    i18n.global.locale.value = 'en'
  })

  test('German is chosen from the system language, English otherwise, and both lists hold the same texts', () => {
    expect(systemLocale(['de-AT', 'en'])).toBe('de')
    expect(systemLocale(['fr-FR', 'de-DE'])).toBe('de')
    expect(systemLocale(['en-GB', 'de'])).toBe('en')
    expect(systemLocale(['fr-FR'])).toBe('en')
    expect(systemLocale([])).toBe('en')
    const keys = (o, prefix = '') => Object.entries(o).flatMap(([k, v]) => (typeof v === 'object' ? keys(v, `${prefix}${k}.`) : [`${prefix}${k}`]))
    expect(keys(de).sort()).toEqual(keys(en).sort())
  })
})
