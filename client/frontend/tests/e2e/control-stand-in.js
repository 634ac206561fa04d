// A game-server control service that speaks only the plain control routes: JSON answers readable
// from any origin (no preflight answered), and an output stream that selects no subprotocol.
// It records what the page sent, so a test sees that no key and no subprotocol reached it.
import crypto from 'node:crypto'
import http from 'node:http'

const kGuid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'

function frame(opcode, payload) {
  const length = payload.length
  const head = length < 126 ? Buffer.from([0x80 | opcode, length])
    : Buffer.from([0x80 | opcode, 126, length >> 8, length & 0xff])
  return Buffer.concat([head, payload])
}

// A page's frames arrive masked; this reads whole frames from what has arrived so far and returns
// the unread rest.
function readFrames(buffer, onFrame) {
  for (;;) {
    if (buffer.length < 2) return buffer
    const opcode = buffer[0] & 0x0f
    let length = buffer[1] & 0x7f
    let offset = 2
    if (length === 126) {
      if (buffer.length < 4) return buffer
      length = buffer.readUInt16BE(2)
      offset = 4
    }
    if (buffer.length < offset + 4 + length) return buffer
    const mask = buffer.subarray(offset, offset + 4)
    const payload = Buffer.from(buffer.subarray(offset + 4, offset + 4 + length))
    for (let i = 0; i < payload.length; ++i) payload[i] ^= mask[i % 4]
    onFrame(opcode, payload)
    buffer = buffer.subarray(offset + 4 + length)
  }
}

export async function startControlStandIn() {
  const requests = []
  const streams = new Set()
  const binaryAnswers = []
  let running = false
  let ticker = null

  const broadcast = (message) => {
    for (const socket of streams) socket.write(frame(0x1, Buffer.from(JSON.stringify(message))))
  }
  const setRunning = (value) => {
    running = value
    clearInterval(ticker)
    broadcast({ type: 'status', status: running ? 'running' : 'stopped' })
    if (!running) return
    let tick = 0
    broadcast({ type: 'log', message: 'stand-in up\n' })
    ticker = setInterval(() => broadcast({ type: 'log', message: `beat ${++tick}\n` }), 200)
  }

  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers })
    const answer = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' })
      res.end(JSON.stringify(body))
    }
    if (req.method === 'GET' && req.url === '/orvo/control/status') return answer(200, { status: running ? 'running' : 'idle' })
    if (req.method === 'POST' && req.url === '/orvo/control/start') {
      setRunning(true)
      return answer(200, { message: 'Stand-in started' })
    }
    if (req.method === 'POST' && req.url === '/orvo/control/stop') {
      setRunning(false)
      return answer(200, { message: 'Stand-in stopped' })
    }
    res.writeHead(405).end()
  })

  server.on('upgrade', (req, socket) => {
    requests.push({ method: 'UPGRADE', url: req.url, headers: req.headers })
    if (req.url !== '/orvo/control/output') return socket.destroy()
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + kGuid).digest('base64')
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`)
    streams.add(socket)
    socket.write(frame(0x1, Buffer.from(JSON.stringify({ type: 'status', status: running ? 'running' : 'stopped' }))))
    socket.write(frame(0x2, Buffer.from([1, 2, 3, 4, 5])))
    let pending = Buffer.alloc(0)
    socket.on('data', (data) => {
      pending = readFrames(Buffer.concat([pending, data]), (opcode, payload) => {
        if (opcode === 0x2) binaryAnswers.push(payload.length)
        if (opcode === 0x8) socket.end(frame(0x8, payload))
      })
    })
    socket.on('close', () => streams.delete(socket))
    socket.on('error', () => streams.delete(socket))
  })

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    binaryAnswers,
    openStreams: () => streams.size,
    async stop() {
      clearInterval(ticker)
      for (const socket of streams) socket.destroy()
      await new Promise((resolve) => server.close(resolve))
    },
  }
}
