// Package stats summarises measured durations.
package stats

import (
	"sort"
	"time"
)

// Percentile returns the p-th percentile (0-100) of sorted durations, in microseconds.
func Percentile(sorted []time.Duration, p float64) float64 {
	if len(sorted) == 0 {
		return 0
	}
	index := int(p / 100 * float64(len(sorted)-1))
	return float64(sorted[index].Microseconds())
}

// Sort orders durations in place and returns them.
func Sort(values []time.Duration) []time.Duration {
	sort.Slice(values, func(i, j int) bool { return values[i] < values[j] })
	return values
}
