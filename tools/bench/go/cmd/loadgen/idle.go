package main

import (
	"errors"
	"flag"
	"net"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"acct-bench/internal/stats"
)

// Connections the server closes sooner than this after the connect were refused at once rather
// than held until a time limit.
const refusedWithin = time.Second

type heldSummary struct {
	Count   int            `json:"count"`
	MinS    float64        `json:"min_s"`
	MedianS float64        `json:"median_s"`
	MaxS    float64        `json:"max_s"`
	Closes  map[string]int `json:"closes"`
}

type openSample struct {
	Seconds float64 `json:"t_s"`
	Open    int64   `json:"open"`
}

type idleResult struct {
	Connected     int            `json:"connected"`
	Seconds       float64        `json:"seconds"`
	DialFailures  map[string]int `json:"dial_failures"`
	RefusedAtOnce heldSummary    `json:"refused_at_once"`
	Held          heldSummary    `json:"held"`
	StillOpen     int            `json:"still_open"`
	Samples       []openSample   `json:"samples"`
}

// idle opens connections from one client address that never send a byte, as many as the
// dialers manage for the duration, and records how long each stays open until the server
// closes it. Afterwards it waits up to the linger for the server to close the rest, then closes
// those itself and counts them as still open.
func idle(args []string) (any, error) {
	flags := flag.NewFlagSet("idle", flag.ContinueOnError)
	target := clientFlags(flags, 15*time.Second)
	dialers := flags.Int("dialers", 8, "connections being opened at once")
	linger := flags.Duration("linger", 15*time.Second, "wait for the server's closes afterwards")
	dialer, err := target.parse(flags, args)
	if err != nil {
		return nil, err
	}

	start, end := target.begin(dialer)
	var open atomic.Int64
	var stopping atomic.Bool
	var mu sync.Mutex
	var refused, held []time.Duration
	refusedCloses, heldCloses := map[string]int{}, map[string]int{}
	stillOpen, connected := 0, 0
	conns := map[net.Conn]bool{}
	dialFailures := newTally()
	var watchers sync.WaitGroup
	watch := func(conn net.Conn, connectedAt time.Time) {
		defer watchers.Done()
		var one [1]byte
		_, err := conn.Read(one[:])
		lifetime := time.Since(connectedAt)
		conn.Close()
		open.Add(-1)
		mu.Lock()
		defer mu.Unlock()
		delete(conns, conn)
		switch {
		case stopping.Load():
			stillOpen++
		case lifetime < refusedWithin:
			refused = append(refused, lifetime)
			refusedCloses[closeKind(err)]++
		default:
			held = append(held, lifetime)
			heldCloses[closeKind(err)]++
		}
	}

	samples := []openSample{}
	sampled := make(chan struct{})
	go func() {
		defer close(sampled)
		ticker := time.NewTicker(250 * time.Millisecond)
		defer ticker.Stop()
		for range ticker.C {
			samples = append(samples, openSample{time.Since(start).Seconds(), open.Load()})
			over := time.Since(start) > *target.duration+*linger
			if over || (time.Now().After(end) && open.Load() == 0) {
				return
			}
		}
	}()

	var dialing sync.WaitGroup
	for range *dialers {
		dialing.Add(1)
		go func() {
			defer dialing.Done()
			for time.Now().Before(end) {
				conn, err := dialer.Dial("tcp", *target.addr)
				if err != nil {
					dialFailures.add(dialFailure(err, end), 0, nil)
					if errors.Is(err, syscall.EMFILE) || errors.Is(err, syscall.EADDRNOTAVAIL) {
						time.Sleep(10 * time.Millisecond)
					}
					continue
				}
				open.Add(1)
				mu.Lock()
				connected++
				conns[conn] = true
				mu.Unlock()
				watchers.Add(1)
				go watch(conn, time.Now())
			}
		}()
	}
	dialing.Wait()
	seconds := time.Since(start).Seconds()
	<-sampled
	// What the server has not closed by the end of the linger is closed here.
	stopping.Store(true)
	mu.Lock()
	for conn := range conns {
		conn.Close()
	}
	mu.Unlock()
	watchers.Wait()

	mu.Lock()
	defer mu.Unlock()
	result := idleResult{Connected: connected, Seconds: seconds, DialFailures: map[string]int{},
		RefusedAtOnce: summarise(refused, refusedCloses), Held: summarise(held, heldCloses),
		StillOpen: stillOpen, Samples: samples}
	for kind, summary := range dialFailures.summary() {
		result.DialFailures[kind] = summary.Count
	}
	return result, nil
}

// closeKind names how a silent connection ended: the server closed or reset it, or sent
// something (an answer to a request never sent would be a fault).
func closeKind(err error) string {
	if err == nil {
		return "data"
	}
	return errorKind("read", err)
}

func summarise(lifetimes []time.Duration, closes map[string]int) heldSummary {
	stats.Sort(lifetimes)
	summary := heldSummary{Count: len(lifetimes), Closes: closes}
	if len(lifetimes) > 0 {
		summary.MinS = lifetimes[0].Seconds()
		summary.MedianS = lifetimes[len(lifetimes)/2].Seconds()
		summary.MaxS = lifetimes[len(lifetimes)-1].Seconds()
	}
	return summary
}
