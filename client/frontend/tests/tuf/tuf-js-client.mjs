// tuf-js, a TUF client that is not ours, run against a repository: it refreshes the metadata from
// the trusted root in METADATA_DIR/root.json and downloads each named target through its own
// verification. Prints {"<target>": "<downloaded text>"} as JSON. A separate process, so that a
// test authority given in NODE_EXTRA_CA_CERTS is trusted for TLS.
//   node tuf-js-client.mjs BASE_URL METADATA_DIR TARGET_DIR TARGET...

import fs from 'node:fs'
import { Updater } from 'tuf-js'

const [base, metadataDir, targetDir, ...names] = process.argv.slice(2)
const updater = new Updater({
  metadataBaseUrl: `${base}/orvo/tuf`,
  targetBaseUrl: `${base}/orvo/tuf/targets/`,
  metadataDir,
  targetDir,
})
await updater.refresh()
const out = {}
for (const name of names) {
  const info = await updater.getTargetInfo(name)
  if (!info) throw new Error(`tuf-js found no target ${name}`)
  out[name] = fs.readFileSync(await updater.downloadTarget(info), 'utf8')
}
console.log(JSON.stringify(out))
