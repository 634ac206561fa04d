// The game's one update, whoever started it: the launcher opening with "Auto Update When Open" on,
// or "Update" on the updates page. Pages come and go; the run and its figures stay here, so the
// launch page can say why "Launch Game" waits and the updates page shows a run it did not start.

import { reactive } from 'vue'
import { App, EventsOn, Updater } from './bridge/index.js'
import { doneRatio, formatDuration } from './pages/update-status.js'
import { t } from './i18n/index.js'
import { announce } from './announce.js'
import { explainError } from './errors.js'

export const TARGET = 'tolvenar'

export const run = reactive({
  // idle | checking | updating | paused | done | failed
  phase: 'idle',
  // The run started by itself when the launcher opened.
  auto: false,
  // The version being installed, and the one installed (null until known, '' for none).
  version: '',
  installed: null,
  latest: null,
  // The core's latest figures of the running update.
  status: null,
  // The text of the last failure, and whether it came after files were replaced.
  error: null,
  filesTouched: false,
  // What the run wrote to the update log, for an updates page opened during it.
  log: '',
})

const sinks = new Set()
let listening = false
let stopping = null // 'pause' | 'cancel' while the core is asked to stop

// A page's log gets every line of the run while the page is shown.
export function followLog(sink) {
  sinks.add(sink)
  return () => sinks.delete(sink)
}

export function say(text) {
  run.log += text
  for (const sink of sinks) sink(text)
}

// One subscription for the life of the pages: callbacks subscribed by pages could be taken off
// by another page's unsubscribe, which names only the event.
function listen() {
  if (listening) return
  listening = true
  EventsOn('updateProgress', (text) => {
    if (run.phase === 'updating') say(text)
  })
  EventsOn('updateStatus', (status) => {
    if (run.phase !== 'updating') return
    run.status = status
    if (status?.filesDone > 0) run.filesTouched = true
  })
}

export const isRunning = () => run.phase === 'checking' || run.phase === 'updating'

function errorText(err) {
  return err?.message ?? String(err)
}

// Installs `files` (as GetFilesToUpdate listed them). Resolves with the installed version ('' when
// the core knows none); a pause or cancel resolves with null. Other failures reject, with the run
// marked failed.
export async function installFiles(files) {
  listen()
  run.phase = 'updating'
  run.status = null
  run.error = null
  run.filesTouched = false
  stopping = null
  try {
    await Updater.DownloadAndUpdate(TARGET, files)
  } catch (err) {
    const asked = stopping
    stopping = null
    if (asked && errorText(err) === 'Update cancelled') {
      run.phase = asked === 'pause' ? 'paused' : 'idle'
      return null
    }
    run.phase = 'failed'
    run.error = errorText(err)
    throw err
  }
  const installed = (await Updater.GetLocalVersionString(TARGET).catch(() => '')) || ''
  run.installed = installed
  // The same text on both sides, "NA" included: nothing is left to update.
  run.latest = installed || 'NA'
  run.phase = 'done'
  return installed
}

// Asks the core to stop the running update: what arrived is kept, and "Resume" goes on from there.
export async function stopUpdate(how) {
  stopping = how
  await Updater.CancelUpdate(TARGET)
}

// One run, with the lines of the updates page's log: with `check`, the service is asked for its
// latest release first. Resolves with the installed version ('' when none is known), or null when
// nothing was installed (nothing to do, paused or cancelled); rejects with the failure.
export async function updateGame({ check = false } = {}) {
  run.phase = 'checking'
  run.error = null
  run.log = ''
  let checking = check
  try {
    if (check) {
      say(`${t('updates.logChecking')}\n`)
      await Updater.CheckUpdatesFor(TARGET)
      say(`${t('updates.logConnected')}\n`)
      const manifest = await Updater.GetRemoteVersion(TARGET)
      run.latest = manifest?.version || null
    }
    run.installed = (await Updater.GetLocalVersionString(TARGET)) || ''
    if (check) {
      say(run.latest !== run.installed ? `${t('updates.logNewVersion', { version: run.latest })}\n` : `${t('updates.logUpToDate')}\n`)
    }
    checking = false
    say(`${t('updates.logStarting')}\n`)
    const files = await Updater.GetFilesToUpdate(TARGET)
    if (!Array.isArray(files) || files.length === 0) {
      say(`${t('updates.logNothing')}\n`)
      run.phase = 'done'
      return null
    }
    say(`${t('updates.logListed')}\n`)
    run.version = run.latest || ''
    announce(t('updates.announceStarted'))
    const installed = await installFiles(files)
    if (installed === null) {
      say(`${t(run.phase === 'paused' ? 'updates.logPaused' : 'updates.logCancelled')}\n`)
      return null
    }
    say(`${t('updates.logCompleted')}\n`)
    announce(t('updates.announceDone', { version: installed || run.version }))
    return installed
  } catch (err) {
    say(`${t(checking ? 'updates.logCheckError' : 'updates.logError', { error: errorText(err) })}\n`)
    console.error(checking ? 'Error checking for updates:' : 'Update error:', err)
    run.phase = 'failed'
    run.error = errorText(err)
    announce(explainError(run.error).sentence)
    throw err
  }
}

let autoStarted = false

// The launcher opened: with "Auto Update When Open" on, the game is brought to the service's
// latest release (installed when there is none yet) without a click. Once per launcher start.
export async function autoUpdateOnOpen() {
  if (autoStarted) return
  autoStarted = true
  let config
  try {
    config = await App.GetConfiguration()
  } catch {
    return
  }
  if (config?.['auto-update'] !== true) return
  await retryAutoUpdate()
}

export async function retryAutoUpdate() {
  if (isRunning()) return
  run.auto = true
  run.phase = 'checking'
  try {
    await Updater.PrepareGameFolder()
  } catch (err) {
    run.phase = 'failed'
    run.error = errorText(err)
    announce(explainError(run.error).sentence)
    return
  }
  await updateGame({ check: true }).catch(() => {})
}

// What the launch page says beside "Launch Game", and whether the game may start now.
// `gameReady` is the core's answer: installed and not running.
export function launchState(state, gameReady, running) {
  const figures = () => {
    const ratio = doneRatio(state.status)
    const s = state.status
    let text = ratio === null ? '' : ` — ${Math.floor(ratio * 100)}%`
    if (s && s.secondsLeft != null && s.bytesDone < s.bytesTotal) text += `, ${t('landing.left', { time: formatDuration(s.secondsLeft) })}`
    return text
  }
  const installing = !state.installed
  const version = state.version || t('landing.theLatest')
  switch (state.phase) {
    case 'checking':
      return { text: t('landing.checking'), canLaunch: false, busy: true }
    case 'updating':
      return {
        text: t(installing ? 'landing.installing' : 'landing.updatingTo', { version }) + figures(),
        canLaunch: false,
        busy: true,
      }
    case 'paused':
      return { text: t(installing ? 'landing.installPaused' : 'landing.updatePaused') + figures(), canLaunch: false }
    case 'failed':
      // Files of the new release were written next to old ones: the game may not start as it is.
      if (state.filesTouched) return { text: t('landing.notFinished'), canLaunch: false, failed: true }
      return { text: t(gameReady ? 'landing.ready' : running ? 'landing.running' : 'landing.notInstalled'), canLaunch: gameReady, failed: true }
    default:
      if (running) return { text: t('landing.running'), canLaunch: false }
      if (gameReady) return { text: t('landing.ready'), canLaunch: true }
      return { text: t('landing.notInstalled'), canLaunch: false }
  }
}
