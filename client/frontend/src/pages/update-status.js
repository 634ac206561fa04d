// The figures of a running update, as the updates page words them.

import { t } from '../i18n/index.js'

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB']

export function formatBytes(bytes) {
  let value = Math.max(0, Number(bytes) || 0)
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit += 1
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${UNITS[unit]}`
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds))
  if (s < 60) return `${s} s`
  const m = Math.floor(s / 60)
  if (m < 60) return `${m} min ${s % 60} s`
  return `${Math.floor(m / 60)} h ${m % 60} min`
}

// The share done, 0 to 1; null while the total is unknown (the bar then runs without a figure).
export function doneRatio(status) {
  if (!status || !(status.bytesTotal > 0)) return null
  return Math.min(1, status.bytesDone / status.bytesTotal)
}

export function statusLine(status) {
  if (!status) return ''
  const parts = [
    t('updates.figDone', { done: formatBytes(status.bytesDone), total: formatBytes(status.bytesTotal) }),
    t('updates.figFiles', { done: status.filesDone, total: status.filesTotal }),
  ]
  if (status.bytesReused > 0) {
    parts.push(t('updates.figReused', { fetched: formatBytes(status.bytesFetched), reused: formatBytes(status.bytesReused) }))
  }
  if (status.bytesPerSecond > 0) parts.push(`${formatBytes(status.bytesPerSecond)}/s`)
  if (status.secondsLeft != null && status.bytesDone < status.bytesTotal) parts.push(t('updates.figLeft', { time: formatDuration(status.secondsLeft) }))
  if (status.waitingFor) parts.push(t('updates.figWaiting', { file: status.waitingFor }))
  return parts.join(' · ')
}

// What the update needs, found before its first byte: to download, to write, and the drive's room.
export function planLine(status) {
  if (!status || status.bytesToFetch == null) return ''
  const parts = [t('updates.planFetch', { size: formatBytes(status.bytesToFetch) }), t('updates.planWrite', { size: formatBytes(status.bytesToWrite) })]
  if (status.bytesFree != null) parts.push(t('updates.planFree', { size: formatBytes(status.bytesFree) }))
  return parts.join(' · ')
}
