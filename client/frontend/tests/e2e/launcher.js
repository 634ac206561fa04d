// Starts the real launcher in its browser shell and drives Debian's Chromium against it.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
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

// Starts the launcher; resolves once it printed its page address.
export function startLauncher(install, { args = [], env = {} } = {}) {
  const child = spawn(install.exe, ['--browser', ...args], {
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
  return {
    child,
    exited,
    address,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
      return exited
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

// Opens a page and records what it writes to its console as errors.
export async function openPage(browser, address) {
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } })
  page.setDefaultTimeout(10000)
  const consoleErrors = []
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text())
  })
  page.on('pageerror', (e) => consoleErrors.push(String(e)))
  await page.goto(address)
  return { page, consoleErrors }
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
