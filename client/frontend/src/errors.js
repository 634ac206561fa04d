// A failure as a player reads it: one sentence saying what happened and what to do, first; the
// core's own text stays available behind "Details" and in the log.

import { t } from './i18n/index.js'

const SENTENCES = [
  {
    match: /couldn't connect|failed to connect|could not resolve|connection refused|timed out|timeout was reached|failed to fetch|networkerror|network is unreachable|connection to the launcher was lost|ssl connect error|connection reset/i,
    key: 'unreachable',
  },
  {
    match: /status code 40[13]\b|unauthori[sz]ed|forbidden/i,
    key: 'key',
  },
  {
    match: /status code 404\b/i,
    key: 'notOffered',
  },
  {
    match: /status code 5\d\d\b/i,
    key: 'serverProblem',
  },
  {
    match: /no space left|not enough (free )?space|disk full|enospc/i,
    key: 'diskFull',
  },
  {
    match: /another program holds it/i,
    key: 'held',
  },
  {
    match: /permission denied|access is denied|eacces|read-only|cannot write|not writable/i,
    key: 'notWritable',
  },
  {
    match: /hash|checksum|does not match|signature/i,
    key: 'damaged',
  },
  {
    match: /game folder does not exist|game repo folder/i,
    key: 'noFolder',
  },
  {
    match: /game is already running/i,
    key: 'alreadyRunning',
  },
]

// `context` names where the failure came from when that changes its sentence ("control": the game
// server's control service rather than the update service).
export function explainError(text, context = 'update') {
  const detail = String(text ?? '')
  const known = SENTENCES.find((s) => s.match.test(detail))
  let key = known ? known.key : 'other'
  if (context === 'control' && key === 'unreachable') key = 'controlUnreachable'
  return { sentence: t(`errors.${key}`), detail }
}
