import { reactive } from 'vue'
import { apiKey } from './api.js'

// What every view shares: whether a key was given, the targets it sees, and the one and the
// hours being looked at.
export const state = reactive({
  signedIn: apiKey() !== '',
  targets: [],
  target: '',
  hours: 168,
})
