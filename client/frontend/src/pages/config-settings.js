// The settings form's plain logic, kept apart from the component so that it can be tested alone.

export const requiredRule = (value) => (value !== undefined && value !== null && value !== '') || 'Field is required'

// The core's record (hyphenated keys) into the form's fields.
export function configFromRecord(record) {
  return {
    server: record['server'] ?? '',
    websocketServer: record['websocket-server'] ?? '',
    autoUpdate: record['auto-update'] === true,
    gameFolder: record['game-folder'] ?? '',
    gameCmd: record['game-cmd'] ?? '',
    logLevel: record['log-level'] ?? '',
    logFile: record['log-file'] ?? '',
    secretKey: record['secret-key'] ?? '',
  }
}

// The whole record the core saves, every value as the field holds it, empty ones included.
export function recordFromConfig(config) {
  return {
    server: config.server,
    'websocket-server': config.websocketServer,
    'game-folder': config.gameFolder,
    'auto-update': config.autoUpdate === true,
    'secret-key': config.secretKey,
    'game-cmd': config.gameCmd,
    'log-level': config.logLevel,
    'log-file': config.logFile,
  }
}

// The channel choices: live (saved as empty), then the others the service lists, and the saved
// one even when the service no longer lists it (or cannot be reached), so the field never shows
// a value it has no choice for.
export function channelChoices(listed, saved) {
  const out = [{ value: '', name: 'live', private: false }]
  for (const c of listed ?? []) {
    if (c.name !== 'live') out.push({ value: c.name, name: c.name, private: Boolean(c.private) })
  }
  if (saved && !out.some((c) => c.value === saved)) out.push({ value: saved, name: saved, private: false })
  return out
}
