import axios from 'axios'

// Kept for parity with the project template: no page calls it; the core is reached through the
// bound objects and the server console uses the browser's own fetch.
const api = axios.create({ baseURL: 'https://api.example.com' })

export default ({ app }) => {
  app.config.globalProperties.$axios = axios
  app.config.globalProperties.$api = api
}

export { api }
