// Starts the real launcher in its browser shell and drives Debian's Chromium against it.
import { spawn, spawnSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { after, before } from 'node:test'
import { chromium } from 'playwright-core'

export const launcherExe = process.env.ORVO_CLIENT_EXE

// A folder of its own for one launcher: its executable (linked in, so the lock file and log lie
// in this folder), its settings base and its per-user key folder.
export function makeInstallDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-e2e-'))
  const exe = path.join(dir, 'orvo-updater-client')
  try {
    fs.linkSync(launcherExe, exe)
  } catch {
    fs.copyFileSync(launcherExe, exe)
    fs.chmodSync(exe, 0o755)
  }
  fs.mkdirSync(path.join(dir, 'appdata'))
  return { dir, exe }
}

// Starts the launcher; resolves once it printed its page address. `window: true` lets it choose
// its window instead of only serving the pages.
export function startLauncher(install, { args = [], env = {}, window = false } = {}) {
  const child = spawn(install.exe, [...(window ? [] : ['--browser']), ...args], {
    cwd: install.dir,
    env: {
      ...process.env,
      LOCALAPPDATA: path.join(install.dir, 'appdata'),
      XDG_DATA_HOME: path.join(install.dir, 'appdata'),
      ASAN_OPTIONS: 'detect_leaks=0',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stderr = ''
  child.stderr.on('data', (d) => {
    stderr += d
  })
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  const address = new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout })
    lines.once('line', (line) => resolve(line.trim()))
    exited.then(({ code }) => reject(new Error(`launcher exited with ${code} before listening: ${stderr}`)))
  })
  // A start that is meant to end before listening need not await the address.
  address.catch(() => {})
  return {
    child,
    exited,
    address,
    stderr: () => stderr,
    // A launcher that does not end on SIGTERM within 20 s is a finding: it is killed, and the error
    // says where its threads waited, instead of the test timing out with its first error hidden.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
      let timer
      const ended = await Promise.race([exited, new Promise((r) => { timer = setTimeout(() => r(null), 20000) })])
      clearTimeout(timer)
      if (ended) return ended
      const stacks = spawnSync('gdb', ['-p', String(child.pid), '-batch', '-ex', 'thread apply all bt 12'], { encoding: 'utf8', timeout: 30000 })
      child.kill('SIGKILL')
      await exited
      throw new Error(`the launcher did not end on SIGTERM within 20 s:\n${(stacks.stdout || stacks.error || '').toString().slice(-4000)}\n${stderr.slice(-1500)}`)
    },
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

// Opens a page and records what it writes to its console as errors, and what the core answered
// it over the bridge: `answers('App.GameIsReady')` lists the answers to that method, in order.
export async function openPage(browser, address, options = {}) {
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 }, ...options })
  page.setDefaultTimeout(10000)
  const consoleErrors = []
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text())
  })
  page.on('pageerror', (e) => consoleErrors.push(String(e)))
  const calls = new Map()
  const received = []
  page.on('websocket', (socket) => {
    if (!socket.url().endsWith('/bridge')) return
    const parse = (payload) => {
      try {
        return JSON.parse(payload)
      } catch {
        return {}
      }
    }
    socket.on('framesent', ({ payload }) => {
      const call = parse(payload)
      if (call.method) calls.set(call.id, `${call.object}.${call.method}`)
    })
    socket.on('framereceived', ({ payload }) => {
      const answer = parse(payload)
      if (calls.has(answer.id) && ('result' in answer || 'error' in answer)) received.push({ method: calls.get(answer.id), ...answer })
    })
  })
  await page.goto(address)
  const answers = (method) => received.filter((a) => a.method === method)
  return { page, consoleErrors, answers }
}

export async function waitFor(check, { timeout = 15000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

// What `promise` gives, or an error saying `what` (a function, asked only then) once `timeout`
// passes: a wait with no end of its own says what it waited for instead of timing the test out.
export async function within(promise, timeout, what) {
  let timer
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what()}`)), timeout)
  })
  try {
    return await Promise.race([promise, late])
  } finally {
    clearTimeout(timer)
  }
}

export const serviceExe = process.env.ORVO_SERVICE_EXE

function tool(args) {
  const r = spawnSync(serviceExe, args, { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`orvo-update-service ${args.join(' ')} failed: ${r.stderr}`)
  return r.stdout
}

// The scale-out example (PostgreSQL, two service instances, HAProxy) in place of one service,
// when ORVO_E2E_SCALE_OUT names its script: the same tests then run through the proxy.
const scaleOut = process.env.ORVO_E2E_SCALE_OUT

async function startScaleOut() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-e2e-scale-out-'))
  const up = spawnSync(scaleOut, ['up', dir], { encoding: 'utf8', env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } })
  if (up.status !== 0) throw new Error(`${scaleOut} up failed: ${up.stderr}`)
  const logs = () => ['instance-1.log', 'instance-2.log'].map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('')
  return {
    url: fs.readFileSync(path.join(dir, 'url'), 'utf8').trim(),
    key: fs.readFileSync(path.join(dir, 'key'), 'utf8').trim(),
    data: path.join(dir, 'blobs'),
    log: logs,
    tool,
    async stop() {
      spawnSync(scaleOut, ['down', dir])
      fs.rmSync(dir, { recursive: true, force: true })
    },
  }
}

// The real update service on a free loopback port, with the demo releases and one API key;
// `prepare(data, tool)` runs on its data folder before it starts.
let servicesStarted = 0

export async function startService({ extraArgs = [], data = null, prepare = () => {} } = {}) {
  if (scaleOut) return startScaleOut()
  const own = !data
  if (own) {
    data = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-e2e-service-'))
    tool(['demo', '--data', data, '--launcher-version', '0.1.0-1'])
  }
  prepare(data, tool)
  // A name of its own each time: a data folder may be served again, and a name is one key's.
  const key = tool(['keys', 'add', '--data', data, `e2e-${++servicesStarted}`]).trim()
  const child = spawn(serviceExe, ['serve', '--data', data, '--listen', '127.0.0.1:0', ...extraArgs], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
  })
  let log = ''
  child.stderr.on('data', (d) => {
    log += d
  })
  const url = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(line.replace('listening on ', '').trim()))
    child.on('exit', (code) => reject(new Error(`service exited with ${code}: ${log}`)))
  })
  return {
    url,
    key,
    data,
    log: () => log,
    tool,
    async stop() {
      child.kill('SIGTERM')
      await new Promise((r) => child.on('exit', r))
      if (own) fs.rmSync(data, { recursive: true, force: true })
    },
  }
}

// A certificate authority of the test's own and a certificate for the loopback address, made with
// Debian's openssl, as an operator would make them for a private service.
export function makeCertificates() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-e2e-tls-'))
  const run = (...args) => {
    const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' })
    if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`)
  }
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Orvo Test CA')
  run('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1')
  fs.writeFileSync(path.join(dir, 'san.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n')
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'san.cnf')
  return { dir, ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') }
}

// Writes the launcher's settings file for an install folder, as a user would by hand. The update
// when the launcher opens is off unless a test turns it on: the other tests drive updates by hand.
export function writeSettings(install, settings) {
  const folder = path.join(install.dir, 'appdata', 'orvo-updater-client')
  fs.mkdirSync(folder, { recursive: true })
  settings = { 'auto-update': false, ...settings }
  const lines = Object.entries(settings).map(([k, v]) => `${k} = ${typeof v === 'boolean' ? v : JSON.stringify(v)}`)
  fs.writeFileSync(path.join(folder, 'config.toml'), lines.join('\n') + '\n')
}

// The browser and the service that every test of a file shares: started before the first test
// (then `prepare(service)` runs), stopped after the last. Tests read `.browser` and `.service`.
export function sharedBrowserAndService({ prepare = async () => {}, ...serviceOptions } = {}) {
  const shared = { browser: null, service: null }
  before(async () => {
    shared.browser = await launchBrowser()
    shared.service = await startService(serviceOptions)
    await prepare(shared.service)
  })
  after(async () => {
    await shared.browser?.close()
    await shared.service?.stop()
  })
  return shared
}

// Runs `body(launcher)` against a launcher started for `install`; afterwards, whatever happened,
// the launcher is stopped and the install folder removed.
export async function withLauncher(install, options, body) {
  const launcher = startLauncher(install, options)
  try {
    return await body(launcher)
  } finally {
    await launcher.stop()
    fs.rmSync(install.dir, { recursive: true, force: true })
  }
}

// Whether two launcher programs are the same bytes. Compared by digest: a failed deep comparison of
// two programs of a hundred megabytes makes its message out of both, past any memory limit.
export function sameProgram(a, b) {
  const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex')
  return digest(a) === digest(b)
}

function pidAlive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

// The number of the launcher that holds the install's lock, or 0 when none does.
export function lockHolder(install) {
  try {
    return Number(fs.readFileSync(path.join(install.dir, 'client-update.lock'), 'utf8').split(',')[0])
  } catch {
    return 0
  }
}

// The page address that a launcher started after `previous` (by the update helper) wrote to
// `addressFile`.
export async function nextAddress(addressFile, previous, what) {
  const written = () => (fs.existsSync(addressFile) ? fs.readFileSync(addressFile, 'utf8').trim() : '')
  await waitFor(() => written() !== '' && written() !== previous.trim(), { what, timeout: 60000 })
  return written()
}

// Ends the launcher that holds the install's lock with SIGTERM, as a player closing it would.
export async function endLockHolder(install, what) {
  const pid = lockHolder(install)
  process.kill(pid, 'SIGTERM')
  await waitFor(() => !pidAlive(pid), { what })
}

// Ends, whatever a test left behind, the given launchers and the one that holds the install's lock
// (a launcher that a helper started), waiting until each has gone, then removes the install.
export async function cleanUpInstall(install, ...launchers) {
  for (const launcher of launchers) await launcher.stop()
  const pid = lockHolder(install)
  // Only a program of this install: a stale lock may name a number that another process has now.
  const ours = () => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`).startsWith(install.dir)
    } catch {
      return false
    }
  }
  if (pid > 0 && ours()) {
    process.kill(pid, 'SIGKILL')
    const deadline = Date.now() + 10000
    while (pidAlive(pid) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50))
  }
  fs.rmSync(install.dir, { recursive: true, force: true })
}
