import { describe, expect, test, vi } from 'vitest'
import { App, EventsOff, EventsOn, Updater, connectBridge, deliver, dialogQueue, answerDialog, sendLinkOutside } from '../../src/bridge/index.js'
import { makeNavigateToPath } from '../../src/boot/shell-bridge.js'

function fakeCore() {
  const sent = []
  connectBridge({ send: (m) => sent.push(m) })
  return sent
}

describe('bridge', () => {
  test('a call sends {id, object, method, args} and settles with the answer of its id', async () => {
    const sent = fakeCore()
    const files = [{ path: 'a.pak' }]
    const first = Updater.DownloadAndUpdate('tolvenar', files)
    const second = App.GameIsReady()
    expect(sent).toEqual([
      { id: sent[0].id, object: 'Updater', method: 'DownloadAndUpdate', args: ['tolvenar', files] },
      { id: sent[1].id, object: 'App', method: 'GameIsReady', args: [] },
    ])
    deliver({ id: sent[1].id, result: true })
    deliver({ id: sent[0].id, error: 'Game folder does not exist at /x' })
    await expect(second).resolves.toBe(true)
    await expect(first).rejects.toThrow('Game folder does not exist at /x')
  })

  test('an answer with no result resolves with null; unknown ids are ignored', async () => {
    const sent = fakeCore()
    const p = App.LaunchGame()
    deliver({ id: 987654, result: 'not mine' })
    deliver({ id: sent[0].id })
    await expect(p).resolves.toBeNull()
  })

  test('events reach every subscriber until the name is switched off', () => {
    fakeCore()
    const a = vi.fn()
    const b = vi.fn()
    EventsOn('GameIsReady', a)
    EventsOn('GameIsReady', b)
    deliver({ event: 'GameIsReady', payload: false })
    EventsOff('GameIsReady')
    deliver({ event: 'GameIsReady', payload: true })
    expect(a.mock.calls).toEqual([[false]])
    expect(b.mock.calls).toEqual([[false]])
  })

  test('dialogs from the core queue up and an answer goes back by id', () => {
    const sent = fakeCore()
    deliver({ type: 'dialog', id: 7, kind: 'question', title: 'Show Changelog', message: 'm' })
    deliver({ type: 'folder', id: 8, title: 'Select a folder' })
    expect(dialogQueue.map((d) => d.id)).toEqual([7, 8])
    answerDialog(7, 'No')
    deliver({ type: 'dialogClosed', id: 8 })
    expect(dialogQueue).toHaveLength(0)
    expect(sent).toEqual([{ type: 'dialogAnswer', id: 7, answer: 'No' }])
  })
})

describe('links in the launcher\'s own window', () => {
  function click(href) {
    const a = document.createElement('a')
    a.setAttribute('href', href)
    a.innerHTML = '<span>link</span>'
    document.body.append(a)
    const event = new MouseEvent('click', { bubbles: true, cancelable: true })
    const sent = []
    a.firstChild.addEventListener('click', (e) => sendLinkOutside(e, (m) => sent.push(m)))
    a.firstChild.dispatchEvent(event)
    a.remove()
    return { sent, followed: !event.defaultPrevented }
  }

  test.each([
    ['https://blog.example.org/tolvenar', true],
    ['http://git.example.org/x?a=1#b', true],
    ['#/config-settings', false],
    ['/index.html', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
  ])('%s goes to the system browser: %s', (href, outside) => {
    deliver({ type: 'shell', linksOutside: true })
    const { sent, followed } = click(href)
    expect(followed).toBe(!outside)
    expect(sent).toEqual(outside ? [{ type: 'openLink', url: new URL(href).href }] : [])
  })

  test('a tab the user opened follows its links itself', () => {
    deliver({ type: 'shell', linksOutside: false })
    expect(click('https://blog.example.org/')).toEqual({ sent: [], followed: true })
  })
})

describe('navigateToPath', () => {
  test('pushes the path and keeps duplicate navigations quiet', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const pushed = []
    const router = {
      push: (p) => {
        pushed.push(p)
        if (p === '/same') return Promise.reject(Object.assign(new Error('dup'), { name: 'NavigationDuplicated' }))
        if (p === '/broken') return Promise.reject(new Error('guard said no'))
        return Promise.resolve()
      },
    }
    const navigate = makeNavigateToPath(router)
    await navigate('/game-client-updating?showChangelog=launcher')
    await navigate('/same')
    expect(error).not.toHaveBeenCalled()
    await navigate('/broken')
    expect(pushed).toEqual(['/game-client-updating?showChangelog=launcher', '/same', '/broken'])
    expect(log).toHaveBeenCalledWith('[shell-bridge] Navigating to: /same')
    expect(error).toHaveBeenCalledTimes(1)
    expect(error.mock.calls[0][0]).toBe('[shell-bridge] Vue Router navigation error:')
    log.mockRestore()
    error.mockRestore()
  })
})
