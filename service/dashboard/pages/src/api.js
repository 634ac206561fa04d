import axios from 'axios'

// The publisher's key lives in this tab only: sessionStorage is gone with the tab, and no other
// tab or site reads it.
const KEY = 'orvo-dashboard-key'

export function apiKey() {
  return sessionStorage.getItem(KEY) || ''
}

export function setApiKey(key) {
  if (key) sessionStorage.setItem(KEY, key)
  else sessionStorage.removeItem(KEY)
}

// The service's answers under the pages' own folder: /orvo/dashboard/api/.
const http = axios.create({ baseURL: 'api/', timeout: 30000 })
http.interceptors.request.use((config) => {
  config.headers['X-API-Key'] = apiKey()
  return config
})

// An answer that was not 2xx: its status and the service's own words, when it sent any.
export class ApiError extends Error {
  constructor(status, data) {
    super((data && data.message) || `HTTP ${status}`)
    this.status = status
    this.command = data && data.command
  }
}

async function call(request) {
  try {
    return (await request).data
  } catch (err) {
    if (err.response) throw new ApiError(err.response.status, err.response.data)
    throw new ApiError(0, { message: err.message })
  }
}

export const api = {
  targets: () => call(http.get('targets')),
  target: (target, hours) => call(http.get('target', { params: { target, hours } })),
  moveChannel: (body) => call(http.post('channel', body)),
  crashes: (target) => call(http.get('crashes', { params: { target } })),
  crash: (id) => call(http.get('crash', { params: { id } })),
  deleteCrash: (id) => call(http.post('crash/delete', null, { params: { id } })),
}
