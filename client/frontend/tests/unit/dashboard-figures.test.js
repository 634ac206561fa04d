import { describe, expect, test } from 'vitest'
import { adoption, comparedVersions, crashFree, lastValue, updateSuccess } from '../../../../service/dashboard/pages/src/figures.js'

// A channel as the service describes it: three hours, two releases.
const channel = {
  current: '1.1',
  previous: '1.0',
  hours: [10, 11, 12],
  series: {
    '1.0': { sessions: [3, 0, 1], crashes: [0, 0, 0], updates: [0, 0, 0], updates_failed: [0, 0, 0] },
    '1.1': { sessions: [1, 0, 3], crashes: [1, 0, 0], updates: [4, 0, 2], updates_failed: [1, 0, 2] },
  },
}

describe('the dashboard figures', () => {
  test('adoption is each release\'s share of the sessions of each hour, with a gap where there were none', () => {
    expect(adoption(channel)).toEqual([
      { label: '1.0', data: [75, null, 25] },
      { label: '1.1', data: [25, null, 75] },
    ])
  })

  test.each([
    ['crash-free sessions', crashFree, [0, null, 100]],
    ['update success', updateSuccess, [75, null, 0]],
  ])('%s per hour leave a gap where nothing was counted', (_, figure, expected) => {
    expect(figure(channel.series['1.1'])).toEqual(expected)
  })

  test('the latest value skips the gaps, and only releases with counts are compared', () => {
    expect(lastValue([1, 2, null, null])).toBe(2)
    expect(lastValue([null])).toBe(null)
    expect(comparedVersions(channel)).toEqual(['1.1', '1.0'])
    expect(comparedVersions({ ...channel, previous: '0.9' })).toEqual(['1.1'])
    expect(comparedVersions({ ...channel, previous: '' })).toEqual(['1.1'])
  })
})
