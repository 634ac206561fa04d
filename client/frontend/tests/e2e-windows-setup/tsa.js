// A time-stamping authority (RFC 3161) on loopback for the signing tests: OpenSSL's own `ts
// -reply` answers each request, with a certificate of the test authority.
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'

function openssl(args, cwd) {
  const r = spawnSync('openssl', args, { cwd, encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`)
}

// Starts it in `dir` with a time-stamping certificate issued by the authority in `ca`
// (ca.pem, ca.key); resolves with its address and a stop function.
export async function startTsa(dir, ca) {
  fs.mkdirSync(dir, { recursive: true })
  fs.writeFileSync(path.join(dir, 'tsa.ext'), 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n')
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=Orvo Test Time Stamps', '-keyout', 'tsa.key', '-out', 'tsa.csr'], dir)
  openssl(['x509', '-req', '-in', 'tsa.csr', '-CA', path.join(ca, 'ca.pem'), '-CAkey', path.join(ca, 'ca.key'), '-CAcreateserial',
    '-days', '365', '-extfile', 'tsa.ext', '-out', 'tsa.pem'], dir)
  fs.writeFileSync(path.join(dir, 'serial'), '01\n')
  fs.writeFileSync(path.join(dir, 'tsa.cnf'), [
    '[ tsa ]', 'default_tsa = test_tsa', '[ test_tsa ]', `serial = ${dir}/serial`, `signer_cert = ${dir}/tsa.pem`,
    `certs = ${ca}/ca.pem`, `signer_key = ${dir}/tsa.key`, 'signer_digest = sha256', 'default_policy = 1.3.6.1.4.1.4146.2.3',
    'digests = sha1, sha256, sha384, sha512', 'accuracy = secs:1', 'ess_cert_id_chain = no', 'ess_cert_id_alg = sha256', '',
  ].join('\n'))
  let requests = 0
  const server = http.createServer((req, res) => {
    const body = []
    req.on('data', (d) => body.push(d))
    req.on('end', () => {
      requests++
      const query = path.join(dir, `query-${requests}.tsq`)
      const reply = path.join(dir, `reply-${requests}.tsr`)
      fs.writeFileSync(query, Buffer.concat(body))
      const r = spawnSync('openssl', ['ts', '-reply', '-config', path.join(dir, 'tsa.cnf'), '-queryfile', query, '-out', reply])
      if (r.status !== 0) {
        res.writeHead(500).end()
        return
      }
      res.writeHead(200, { 'Content-Type': 'application/timestamp-reply' }).end(fs.readFileSync(reply))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests: () => requests,
    stop: () => new Promise((resolve) => server.close(resolve)),
  }
}
