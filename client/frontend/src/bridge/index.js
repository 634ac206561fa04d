// The one module that talks to the native core. Pages call `App` and `Updater` through it and
// subscribe to the core's events; nothing else touches the transport.
//
// Messages to the core:   {id, object, method, args}        a bound call
//                         {type: 'dialogAnswer', id, answer} a dialog shown for the core
// Messages from the core: {id, result} | {id, error}        the answer of a call
//                         {event, payload}                  an event
//                         {type: 'exec', script}            a script to run in the page
//                         {type: 'dialog', id, ...}         a dialog to show (browser shell)
//                         {type: 'shell', linksOutside}     the shell's own ways (browser shell)
// And, in a window of the browser shell: {type: 'openLink', url}  a link for the system's browser

import { reactive } from 'vue'

let transport = null
let nextId = 1
const pending = new Map()
const listeners = new Map()

// True in the launcher's own browser window: links to other sites leave it for the system's
// browser instead of opening more windows of the launcher.
let linksOutside = false

// Dialogs the browser shell asks the page to show, oldest first.
export const dialogQueue = reactive([])

function receive(message) {
  if (message == null || typeof message !== 'object') return
  if (message.type === 'exec') {
    // The core's own scripts (navigation after a self-update).
    new Function(message.script)() // eslint-disable-line no-new-func
    return
  }
  if (message.type === 'shell') {
    linksOutside = message.linksOutside === true
    return
  }
  if (message.type === 'dialog' || message.type === 'folder') {
    dialogQueue.push(message)
    return
  }
  if (message.type === 'dialogClosed') {
    const i = dialogQueue.findIndex((d) => d.id === message.id)
    if (i >= 0) dialogQueue.splice(i, 1)
    return
  }
  if (typeof message.event === 'string') {
    for (const cb of [...(listeners.get(message.event) || [])]) cb(message.payload)
    return
  }
  const call = pending.get(message.id)
  if (!call) return
  pending.delete(message.id)
  if ('error' in message && message.error != null) call.reject(new Error(message.error))
  else call.resolve(message.result === undefined ? null : message.result)
}

function webkitTransport() {
  const handler = window.webkit?.messageHandlers?.orvo
  if (!handler) return null
  window.__orvoReceive = receive
  return { send: (msg) => handler.postMessage(JSON.stringify(msg)) }
}

function socketTransport() {
  if (!/^https?:$/.test(window.location.protocol)) return null
  const url = new URL('bridge', window.location.href)
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:'
  const queue = []
  const socket = new WebSocket(url)
  socket.addEventListener('open', () => {
    for (const m of queue.splice(0)) socket.send(m)
  })
  socket.addEventListener('message', (e) => {
    try {
      receive(JSON.parse(e.data))
    } catch (err) {
      console.error('[shell-bridge] bad message from the core', err)
    }
  })
  document.addEventListener('click', (e) => sendLinkOutside(e, (m) => socket.send(JSON.stringify(m))), true)
  // A reload or a navigation leaves through pagehide before its socket closes.
  let leaving = false
  window.addEventListener('pagehide', () => {
    leaving = true
  })
  socket.addEventListener('close', () => {
    for (const [id, call] of pending) {
      pending.delete(id)
      call.reject(new Error('connection to the launcher was lost'))
    }
    // The launcher has ended, however it ended: its own window goes with it.
    if (linksOutside && !leaving) window.close()
  })
  return {
    send(msg) {
      const text = JSON.stringify(msg)
      if (socket.readyState === WebSocket.OPEN) socket.send(text)
      else queue.push(text)
    },
  }
}

// A click on a link to another site, in the launcher's own window: the system's browser opens it.
export function sendLinkOutside(event, send) {
  if (!linksOutside || event.defaultPrevented) return
  const anchor = event.target?.closest?.('a[href]')
  if (!anchor) return
  const url = new URL(anchor.getAttribute('href'), window.location.href)
  if (!/^https?:$/.test(url.protocol) || url.origin === window.location.origin) return
  event.preventDefault()
  send({ type: 'openLink', url: url.href })
}

// Chooses the transport of the shell the pages run in; tests pass their own.
export function connectBridge(custom) {
  transport = custom || webkitTransport() || socketTransport()
  return transport
}

// For tests: the function that delivers a message from the core.
export const deliver = receive

export function call(object, method, ...args) {
  if (!transport) connectBridge()
  if (!transport) return Promise.reject(new Error('the launcher core is not available'))
  const id = nextId++
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject })
    try {
      transport.send({ id, object, method, args })
    } catch (err) {
      pending.delete(id)
      reject(err)
    }
  })
}

export function answerDialog(id, answer) {
  const i = dialogQueue.findIndex((d) => d.id === id)
  if (i >= 0) dialogQueue.splice(i, 1)
  transport?.send({ type: 'dialogAnswer', id, answer })
}

// Subscribes to a core event until `EventsOff` for its name.
export function EventsOn(name, callback) {
  if (!listeners.has(name)) listeners.set(name, [])
  listeners.get(name).push(callback)
}

// Removes every callback of the event.
export function EventsOff(name) {
  listeners.delete(name)
}

export const App = {
  GameIsReady: () => call('App', 'GameIsReady'),
  GameIsRunning: () => call('App', 'GameIsRunning'),
  LaunchGame: () => call('App', 'LaunchGame'),
  GetConfiguration: () => call('App', 'GetConfiguration'),
  SaveConfiguration: (config) => call('App', 'SaveConfiguration', config),
  SelectDirectory: () => call('App', 'SelectDirectory'),
  GetSystemInfo: () => call('App', 'GetSystemInfo'),
  StartWarnings: () => call('App', 'StartWarnings'),
  GetDownloadSettings: () => call('App', 'GetDownloadSettings'),
  SaveDownloadSettings: (settings) => call('App', 'SaveDownloadSettings', settings),
}

export const Updater = {
  CheckIfGameFolderExists: () => call('Updater', 'CheckIfGameFolderExists'),
  PrepareGameFolder: () => call('Updater', 'PrepareGameFolder'),
  CheckUpdatesFor: (target) => call('Updater', 'CheckUpdatesFor', target),
  GetRemoteVersion: (target) => call('Updater', 'GetRemoteVersion', target),
  GetLocalVersionString: (target) => call('Updater', 'GetLocalVersionString', target),
  GetFilesToUpdate: (target) => call('Updater', 'GetFilesToUpdate', target),
  VerifyFiles: (target) => call('Updater', 'VerifyFiles', target),
  DownloadAndUpdate: (target, files) => call('Updater', 'DownloadAndUpdate', target, files),
  CancelUpdate: (target) => call('Updater', 'CancelUpdate', target),
  GetChangelogHTML: (target) => call('Updater', 'GetChangelogHTML', target),
  GetChannels: (target) => call('Updater', 'GetChannels', target),
  CheckForClientUpdate: () => call('Updater', 'CheckForClientUpdate'),
  PerformClientUpdate: () => call('Updater', 'PerformClientUpdate'),
}
