package main

import (
	"bufio"
	"flag"
	"fmt"
	"math/rand"
	"net"
	"strconv"
	"sync"
	"time"

	"acct-bench/internal/loopback"
	"acct-bench/internal/stats"
	"acct-bench/internal/wire"
)

type pacedResult struct {
	Requests    int            `json:"requests"`
	Errors      int            `json:"errors"`
	Statuses    map[string]int `json:"statuses"`
	Seconds     float64        `json:"seconds"`
	Rate        float64        `json:"rate"`
	P50Micros   float64        `json:"p50_us"`
	P99Micros   float64        `json:"p99_us"`
	MaxBehindUs float64        `json:"max_behind_us"`
}

// paced sends requests on keep-alive connections at a fixed mean rate. With -arrivals poisson
// (the default) each connection's requests follow exponential gaps of mean connections / rate,
// from a seed of its own, so that requests arrive as from many independent clients. With
// -arrivals even request k of connection i is due at start + (k*connections + i) / rate: that
// comb, in the order the connections were opened, lines up with a server that hands its
// connections to its threads in turn, which then each see perfectly spaced requests and sleep
// and wake for nearly every one, a cost that a server handing out connections in runs does not
// pay; no real client population sends like that.
//
// A request sent late, because its connection was still waiting for the previous answer, is
// timed from when it was due, so a stalled server shows in the latencies instead of slowing the
// load down.
func paced(args []string) (any, error) {
	flags := flag.NewFlagSet("paced", flag.ContinueOnError)
	addr := flags.String("addr", "", "loopback host:port of the server")
	method := flags.String("method", "GET", "request method")
	path := flags.String("path", "/", "request path")
	rate := flags.Float64("rate", 1000, "requests per second, all connections together")
	connections := flags.Int("connections", 64, "keep-alive connections")
	duration := flags.Duration("duration", 10*time.Second, "how long to send")
	arrivals := flags.String("arrivals", "poisson", "poisson or even")
	var headers headerList
	flags.Var(&headers, "header", "request header line (repeatable)")
	if err := flags.Parse(args); err != nil {
		return nil, err
	}
	if err := loopback.Check(*addr); err != nil {
		return nil, err
	}
	if *arrivals != "poisson" && *arrivals != "even" {
		return nil, fmt.Errorf("-arrivals %q: poisson or even", *arrivals)
	}
	request := wire.Request(*method, *addr, *path, headers, nil, false)
	interval := time.Duration(float64(time.Second) * float64(*connections) / *rate)

	conns := make([]net.Conn, *connections)
	for i := range conns {
		conn, err := net.Dial("tcp", *addr)
		if err != nil {
			return nil, err
		}
		conns[i] = conn
	}

	type perConnection struct {
		latencies []time.Duration
		statuses  map[int]int
		errors    int
		behind    time.Duration
	}
	results := make([]perConnection, *connections)
	start := time.Now().Add(50 * time.Millisecond)
	end := start.Add(*duration)
	var wg sync.WaitGroup
	for i, conn := range conns {
		wg.Add(1)
		go func(i int, conn net.Conn) {
			defer wg.Done()
			defer func() { conn.Close() }()
			result := &results[i]
			result.statuses = map[int]int{}
			reader := bufio.NewReader(conn)
			gaps := rand.New(rand.NewSource(int64(i) + 1))
			gap := func() time.Duration {
				if *arrivals == "even" {
					return interval
				}
				return time.Duration(gaps.ExpFloat64() * float64(interval))
			}
			first := time.Duration(float64(interval) * float64(i) / float64(*connections))
			if *arrivals == "poisson" {
				first = gap()
			}
			for due := start.Add(first); due.Before(end); due = due.Add(gap()) {
				if wait := time.Until(due); wait > 0 {
					time.Sleep(wait)
				} else if -wait > result.behind {
					result.behind = -wait
				}
				answer, err := exchange(conn, reader, request)
				if err != nil {
					// A connection the server closed is opened again, as wrk does.
					result.errors++
					conn.Close()
					if conn, err = net.Dial("tcp", *addr); err != nil {
						return
					}
					reader = bufio.NewReader(conn)
					continue
				}
				result.latencies = append(result.latencies, time.Since(due))
				result.statuses[answer.Status]++
			}
		}(i, conn)
	}
	wg.Wait()
	seconds := time.Since(start).Seconds()

	summary := pacedResult{Statuses: map[string]int{}, Seconds: seconds}
	var all []time.Duration
	var behind time.Duration
	for _, result := range results {
		all = append(all, result.latencies...)
		summary.Errors += result.errors
		for status, count := range result.statuses {
			summary.Statuses[strconv.Itoa(status)] += count
		}
		if result.behind > behind {
			behind = result.behind
		}
	}
	stats.Sort(all)
	summary.Requests = len(all)
	summary.Rate = float64(len(all)) / seconds
	summary.P50Micros = stats.Percentile(all, 50)
	summary.P99Micros = stats.Percentile(all, 99)
	summary.MaxBehindUs = float64(behind.Microseconds())
	return summary, nil
}

func exchange(conn net.Conn, reader *bufio.Reader, request []byte) (wire.Answer, error) {
	if _, err := conn.Write(request); err != nil {
		return wire.Answer{}, err
	}
	return wire.Read(reader)
}
