package main

import (
	"bufio"
	"bytes"
	"flag"
	"net"
	"os"
	"sync"
	"time"

	"acct-bench/internal/loopback"
	"acct-bench/internal/wire"
)

type probeAnswer struct {
	SentSeconds float64 `json:"sent_s"`
	Seconds     float64 `json:"s"`
	Kind        string  `json:"kind"`
}

type probeResult struct {
	Probes []probeAnswer          `json:"probes"`
	Kinds  map[string]kindSummary `json:"kinds"`
}

// probe plays other customers next to an attack: one request at a time on a fresh connection,
// due every interval whatever became of the ones before, each from the next of the source
// addresses in turn and with the next of the bodies (none: no body), timed from when it was due
// to its answer.
func probe(args []string) (any, error) {
	flags := flag.NewFlagSet("probe", flag.ContinueOnError)
	addr := flags.String("addr", "", "loopback host:port of the service")
	sources := flags.String("sources", "127.0.0.2", "comma-separated loopback addresses, in turn")
	method := flags.String("method", "GET", "request method")
	path := flags.String("path", "/", "request path")
	bodyFile := flags.String("bodies", "", "file with one request body per line, in turn")
	interval := flags.Duration("interval", 100*time.Millisecond, "time between requests")
	duration := flags.Duration("duration", 10*time.Second, "how long to send")
	timeout := flags.Duration("timeout", time.Minute, "longest wait for one answer")
	var headers headerList
	flags.Var(&headers, "header", "request header line (repeatable)")
	if err := flags.Parse(args); err != nil {
		return nil, err
	}
	if err := loopback.Check(*addr); err != nil {
		return nil, err
	}
	dialers, err := loopback.Dialers(*sources)
	if err != nil {
		return nil, err
	}
	requests := [][]byte{wire.Request(*method, *addr, *path, headers, nil, true)}
	if *bodyFile != "" {
		content, err := os.ReadFile(*bodyFile)
		if err != nil {
			return nil, err
		}
		requests = nil
		for _, line := range bytes.Split(bytes.TrimSpace(content), []byte("\n")) {
			requests = append(requests, wire.Request(*method, *addr, *path, headers, line, true))
		}
	}

	start := time.Now()
	count := int(*duration / *interval)
	result := probeResult{Probes: make([]probeAnswer, count)}
	kinds := newTally()
	var wg sync.WaitGroup
	for i := range count {
		due := start.Add(time.Duration(i) * *interval)
		time.Sleep(time.Until(due))
		wg.Add(1)
		go func() {
			defer wg.Done()
			out := &result.Probes[i]
			out.SentSeconds = due.Sub(start).Seconds()
			out.Kind, out.Seconds = exchangeOnce(dialers[i%len(dialers)], *addr,
				requests[i%len(requests)], due, due.Add(*timeout))
			kinds.add(out.Kind, time.Duration(out.Seconds*float64(time.Second)), nil)
		}()
	}
	wg.Wait()
	result.Kinds = kinds.summary()
	return result, nil
}

// exchangeOnce sends one request on a new connection and returns the kind of its answer (or of
// its failure) and the seconds from began until then.
func exchangeOnce(dialer *net.Dialer, addr string, request []byte, began, deadline time.Time) (
	string, float64) {
	took := func() float64 { return time.Since(began).Seconds() }
	d := *dialer
	d.Deadline = deadline
	conn, err := d.Dial("tcp", addr)
	if err != nil {
		return errorKind("dial", err), took()
	}
	defer conn.Close()
	_ = conn.SetDeadline(deadline)
	if _, err := conn.Write(request); err != nil {
		return errorKind("write", err), took()
	}
	answer, err := wire.Read(bufio.NewReader(conn))
	if err != nil {
		return errorKind("read", err), took()
	}
	return answerKind(answer), took()
}
