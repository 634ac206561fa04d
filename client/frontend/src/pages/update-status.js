// The figures of a running update, as the updates page words them.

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
    `${formatBytes(status.bytesDone)} of ${formatBytes(status.bytesTotal)}`,
    `${status.filesDone} of ${status.filesTotal} files`,
  ]
  if (status.bytesReused > 0) {
    parts.push(`${formatBytes(status.bytesFetched)} downloaded, ${formatBytes(status.bytesReused)} reused from installed files`)
  }
  if (status.bytesPerSecond > 0) parts.push(`${formatBytes(status.bytesPerSecond)}/s`)
  if (status.secondsLeft != null && status.bytesDone < status.bytesTotal) parts.push(`${formatDuration(status.secondsLeft)} left`)
  if (status.waitingFor) parts.push(`waiting for ${status.waitingFor}, which another program is using`)
  return parts.join(' · ')
}

// What the update needs, found before its first byte: to download, to write, and the drive's room.
export function planLine(status) {
  if (!status || status.bytesToFetch == null) return ''
  const parts = [`${formatBytes(status.bytesToFetch)} to download`, `${formatBytes(status.bytesToWrite)} to write`]
  if (status.bytesFree != null) parts.push(`${formatBytes(status.bytesFree)} free on the drive`)
  return parts.join(' · ')
}
