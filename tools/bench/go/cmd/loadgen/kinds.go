package main

import (
	"errors"
	"io"
	"net"
	"regexp"
	"strconv"
	"sync"
	"syscall"
	"time"

	"acct-bench/internal/stats"
	"acct-bench/internal/wire"
)

var refusalType = regexp.MustCompile(`"type":"([A-Za-z]+)"`)

// answerKind names an answer by its status and, for a refusal in the service's JSON envelope,
// its "type", so that answers whose texts carry counts (a Retry-After in the message) still
// group together.
func answerKind(answer wire.Answer) string {
	kind := strconv.Itoa(answer.Status)
	if match := refusalType.FindSubmatch(answer.Body); match != nil {
		kind += " " + string(match[1])
	}
	return kind
}

// errorKind names a failed step of an exchange by what went wrong, without the addresses and
// ports that every error text of a connection carries.
func errorKind(step string, err error) string {
	var netErr net.Error
	switch {
	case errors.Is(err, io.EOF), errors.Is(err, io.ErrUnexpectedEOF):
		return step + ": closed"
	case errors.Is(err, syscall.ECONNRESET), errors.Is(err, syscall.EPIPE):
		return step + ": reset"
	case errors.Is(err, syscall.ECONNREFUSED):
		return step + ": refused"
	case errors.Is(err, syscall.EMFILE), errors.Is(err, syscall.ENFILE):
		return step + ": out of files"
	case errors.Is(err, syscall.EADDRNOTAVAIL):
		return step + ": out of ports"
	case errors.As(err, &netErr) && netErr.Timeout():
		return step + ": timeout"
	}
	return step + ": " + err.Error()
}

type kindSummary struct {
	Count  int     `json:"count"`
	P50Ms  float64 `json:"p50_ms"`
	P99Ms  float64 `json:"p99_ms"`
	MaxMs  float64 `json:"max_ms"`
	Sample string  `json:"sample,omitempty"`
}

// tally counts outcomes by kind with the time each took; safe for concurrent use.
type tally struct {
	mu      sync.Mutex
	times   map[string][]time.Duration
	samples map[string]string
}

func newTally() *tally {
	return &tally{times: map[string][]time.Duration{}, samples: map[string]string{}}
}

func (t *tally) add(kind string, took time.Duration, sample []byte) {
	t.mu.Lock()
	defer t.mu.Unlock()
	t.times[kind] = append(t.times[kind], took)
	if _, ok := t.samples[kind]; !ok && len(sample) > 0 {
		t.samples[kind] = string(sample[:min(len(sample), 120)])
	}
}

func (t *tally) summary() map[string]kindSummary {
	t.mu.Lock()
	defer t.mu.Unlock()
	out := map[string]kindSummary{}
	for kind, times := range t.times {
		stats.Sort(times)
		out[kind] = kindSummary{
			Count:  len(times),
			P50Ms:  stats.Percentile(times, 50) / 1000,
			P99Ms:  stats.Percentile(times, 99) / 1000,
			MaxMs:  stats.Percentile(times, 100) / 1000,
			Sample: t.samples[kind],
		}
	}
	return out
}

// perSecond counts events by the whole second since start; safe for concurrent use.
type perSecond struct {
	mu     sync.Mutex
	start  time.Time
	counts []int
}

func (p *perSecond) add(at time.Time) {
	second := int(at.Sub(p.start) / time.Second)
	if second < 0 {
		return
	}
	p.mu.Lock()
	defer p.mu.Unlock()
	for len(p.counts) <= second {
		p.counts = append(p.counts, 0)
	}
	p.counts[second]++
}

func (p *perSecond) values() []int {
	p.mu.Lock()
	defer p.mu.Unlock()
	return append([]int(nil), p.counts...)
}
