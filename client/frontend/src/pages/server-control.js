// The game server console's protocol with the update service, apart from the component.

// The close code with which our update service turns away an output stream that came without
// the key (the range 4000-4999 is the application's own).
export const kKeyRequiredClose = 4401
// The stream's close for a key that may not use the console; its reason says so.
export const kScopeRefusedClose = 4403

// The API key as a WebSocket subprotocol value, since a browser cannot set headers on a
// WebSocket: "orvo.key." and the key in unpadded base64url, which fits a protocol token.
export function keyProtocol(key) {
  const bytes = new TextEncoder().encode(key)
  let binary = ''
  for (const b of bytes) binary += String.fromCharCode(b)
  const b64 = btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
  return `orvo.key.${b64}`
}

// What one message of the output stream asks the page to do:
// {status}, {append}, {reply: true} for binary, {error} for text that is not JSON, or {}.
export function interpretMessage(data) {
  if (typeof data !== 'string') return { reply: true }
  let message
  try {
    message = JSON.parse(data)
  } catch (error) {
    return { error }
  }
  if (message === null || typeof message !== 'object') {
    return { error: new Error('unexpected message type') }
  }
  if (message.type === 'status') return { status: message.status === 'running' ? 'Running' : 'Stopped' }
  if (message.type === 'log') return { append: String(message.message ?? '') }
  return {}
}

export function statusWord(status) {
  return status === 'running' ? 'Running' : 'Stopped'
}

export function statusColor(status) {
  if (status === 'Running') return '#4caf50'
  if (status === 'Stopped') return '#f44336'
  return ''
}
