package main

import (
	"bytes"
	"flag"
	"os"
	"sync"
	"time"

	"acct-bench/internal/wire"
)

type droppedResult struct {
	Sent      int            `json:"sent"`
	Seconds   float64        `json:"seconds"`
	Rate      float64        `json:"rate"`
	PerSecond []int          `json:"per_second"`
	Errors    map[string]int `json:"errors"`
}

// dropped sends one registration per connection and closes the connection as soon as the
// request is written, never reading an answer: a client that abandons what it asked for. Each
// of the connections does this in a loop until the duration is over.
func dropped(args []string) (any, error) {
	flags := flag.NewFlagSet("dropped", flag.ContinueOnError)
	target := clientFlags(flags, 10*time.Second)
	bodyFile := flags.String("body", "", "file with the JSON request body")
	connections := flags.Int("connections", 64, "connections sending at once")
	dialer, err := target.parse(flags, args)
	if err != nil {
		return nil, err
	}
	body, err := os.ReadFile(*bodyFile)
	if err != nil {
		return nil, err
	}
	request := wire.Request("POST", *target.addr, "/account/register",
		[]string{"Content-Type: application/json"}, bytes.TrimSpace(body), false)

	start, end := target.begin(dialer)
	sent := &perSecond{start: start}
	failures := newTally()
	var wg sync.WaitGroup
	for range *connections {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for time.Now().Before(end) {
				conn, err := dialer.Dial("tcp", *target.addr)
				if err != nil {
					failures.add(dialFailure(err, end), 0, nil)
					continue
				}
				_, err = conn.Write(request)
				conn.Close()
				if err != nil {
					failures.add(errorKind("write", err), 0, nil)
					continue
				}
				sent.add(time.Now())
			}
		}()
	}
	wg.Wait()
	result := droppedResult{Seconds: time.Since(start).Seconds(), PerSecond: sent.values(),
		Errors: map[string]int{}}
	for _, count := range result.PerSecond {
		result.Sent += count
	}
	result.Rate = float64(result.Sent) / result.Seconds
	for kind, summary := range failures.summary() {
		result.Errors[kind] = summary.Count
	}
	return result, nil
}
