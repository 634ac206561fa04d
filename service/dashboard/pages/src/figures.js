// What the charts and tables draw, worked out from the service's hourly counts.

// The share of `part` in `whole` as a percentage with one decimal; null without a whole, so that
// a chart leaves a gap rather than drawing a zero.
export function share(part, whole) {
  return whole > 0 ? Math.round((1000 * part) / whole) / 10 : null
}

// Per hour, each version's share of the channel's game sessions: who plays which release.
export function adoption(channel) {
  const versions = Object.keys(channel.series)
  const totals = channel.hours.map((_, i) => versions.reduce((sum, v) => sum + channel.series[v].sessions[i], 0))
  return versions.map((version) => ({
    label: version,
    data: channel.series[version].sessions.map((n, i) => share(n, totals[i])),
  }))
}

// Per hour, for one release: the share of sessions that did not crash.
export function crashFree(series) {
  return series.sessions.map((n, i) => share(n - series.crashes[i], n))
}

// Per hour, for one release: the share of updates (cancelled ones apart) that succeeded.
export function updateSuccess(series) {
  return series.updates.map((n, i) => share(n - series.updates_failed[i], n))
}

// The last value of `data` that is not a gap, or null.
export function lastValue(data) {
  for (let i = data.length - 1; i >= 0; i--) if (data[i] !== null) return data[i]
  return null
}

// The releases the channel's charts compare: the current one and the one before it, those that
// have counts.
export function comparedVersions(channel) {
  return [channel.current, channel.previous].filter((v) => v && channel.series[v])
}
