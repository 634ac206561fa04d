// Runs the Linux update service for test programs that run under Wine, which can start a Linux
// program but can neither read its output nor wait for it. Listens on a loopback port, writes
// its address to the file given as the first argument, and serves until killed:
//   POST /run    {args, timeout}      the service tool with these arguments -> {code, out, err}
//   POST /serve  {args, env, log}     "serve" with these arguments, stderr to `log` -> {id, url}
//   POST /stop   {id}                 ends a service started by /serve -> {code}
//   POST /certs  {dir}                a test CA and a certificate for 127.0.0.1 and localhost
//   POST /link   {target, link}       a symbolic link, which Wine cannot make
//   POST /immutable {path, on}        a folder that nobody, root included, may change (chattr)
import { spawn, execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { openSync, writeFileSync, closeSync, symlinkSync } from 'node:fs';

const addressFile = process.argv[2];
const serviceExe = process.env.ORVO_SERVICE_EXE;
const services = new Map();
let nextId = 1;

function run(program, args, timeout) {
  return new Promise((resolve) => {
    execFile(program, args, { timeout, maxBuffer: 64 << 20, encoding: 'utf8' }, (error, out, err) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : 128) : 0, out, err });
    });
  });
}

function serve({ args, env, log }) {
  return new Promise((resolve, reject) => {
    const stderr = openSync(log, 'a');
    const child = spawn(serviceExe, ['serve', ...args], {
      env: { ...process.env, ...Object.fromEntries(env.map((e) => e.split(/=(.*)/s).slice(0, 2))) },
      stdio: ['ignore', 'pipe', stderr],
    });
    closeSync(stderr);
    let first = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the service ended with ${code} before listening`)));
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      first += chunk;
      const newline = first.indexOf('\n');
      if (newline < 0) return;
      child.removeAllListeners('exit');
      child.stdout.destroy();
      const line = first.slice(0, newline);
      if (!line.startsWith('listening on ')) return reject(new Error(line));
      const id = nextId++;
      services.set(id, child);
      resolve({ id, url: line.slice('listening on '.length) });
    });
  });
}

function stop({ id }) {
  const child = services.get(id);
  if (!child) return Promise.resolve({ code: -1 });
  services.delete(id);
  return new Promise((resolve) => {
    child.on('exit', (code) => resolve({ code }));
    child.kill('SIGTERM');
  });
}

async function certs({ dir }) {
  const script =
    `set -e; mkdir -p '${dir}'; cd '${dir}';` +
    "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Orvo Test CA' -keyout ca.key -out ca.pem 2>/dev/null;" +
    "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null;" +
    "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf;" +
    'openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem 2>/dev/null;';
  return run('/bin/sh', ['-c', script], 60000);
}

const routes = {
  '/run': ({ args, timeout }) => run(serviceExe, args, timeout ?? 600000),
  '/serve': serve,
  '/stop': stop,
  '/certs': certs,
  '/immutable': ({ path, on }) => run('/usr/bin/chattr', [on ? '+i' : '-i', path], 60000),
  '/link': async ({ target, link }) => {
    try {
      symlinkSync(target, link);
      return { code: 0, err: '' };
    } catch (e) {
      return { code: 1, err: String(e) };
    }
  },
};

const server = createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => (body += chunk));
  req.on('end', async () => {
    try {
      const route = routes[req.url];
      if (req.method !== 'POST' || !route) throw new Error(`no route ${req.method} ${req.url}`);
      const answer = await route(JSON.parse(body || '{}'));
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
    } catch (e) {
      res.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(e?.message ?? e));
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  writeFileSync(addressFile, `http://127.0.0.1:${server.address().port}\n`);
});

const shutdown = () => {
  for (const child of services.values()) child.kill('SIGTERM');
  process.exit(0);
};
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
