package main

import (
	"bufio"
	"bytes"
	"flag"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"acct-bench/internal/loopback"
	"acct-bench/internal/wire"
)

type registration struct {
	SentSeconds   float64 `json:"sent_s"`
	AnswerSeconds float64 `json:"answer_s"`
	Status        int     `json:"status"`
	BodyBytes     int     `json:"body_bytes"`
	BodyStart     string  `json:"body_start,omitempty"`
	Error         string  `json:"error,omitempty"`
}

type processSample struct {
	Seconds float64 `json:"t_s"`
	Threads int     `json:"threads"`
	RSSKiB  int     `json:"rss_kib"`
}

type registrationsResult struct {
	ConnectSeconds float64         `json:"connect_s"`
	Before         processSample   `json:"before"`
	Samples        []processSample `json:"samples"`
	Registrations  []registration  `json:"registrations"`
}

// registrations opens one connection per body in the file (from as many loopback source
// addresses as -per-source asks for), then sends one POST
// /account/register on each at the given rate (0: all at once) and times every answer from
// its own request, while sampling the server's threads and resident memory.
func registrations(args []string) (any, error) {
	flags := flag.NewFlagSet("registrations", flag.ContinueOnError)
	addr := flags.String("addr", "", "loopback host:port of the service")
	bodies := flags.String("bodies", "", "file with one JSON request body per line")
	rate := flags.Float64("rate", 0, "registrations sent per second (0: all at once)")
	pid := flags.Int("pid", 0, "process whose threads and memory are sampled")
	timeout := flags.Duration("timeout", time.Minute, "longest wait for one answer")
	perSource := flags.Int("per-source", 0,
		"connections from each loopback source address, counting up from 127.0.0.1 (0: one address)")
	if err := flags.Parse(args); err != nil {
		return nil, err
	}
	if err := loopback.Check(*addr); err != nil {
		return nil, err
	}
	content, err := os.ReadFile(*bodies)
	if err != nil {
		return nil, err
	}
	var requests [][]byte
	for _, line := range bytes.Split(bytes.TrimSpace(content), []byte("\n")) {
		requests = append(requests, wire.Request("POST", *addr, "/account/register",
			[]string{"Content-Type: application/json"}, line, true))
	}

	connectStart := time.Now()
	conns := make([]net.Conn, len(requests))
	for i := range conns {
		dialer, err := loopback.Spread(i, *perSource)
		if err != nil {
			return nil, err
		}
		conn, err := dialer.Dial("tcp", *addr)
		if err != nil {
			return nil, fmt.Errorf("connection %d: %v", i, err)
		}
		defer conn.Close()
		conns[i] = conn
	}
	result := registrationsResult{
		ConnectSeconds: time.Since(connectStart).Seconds(),
		Registrations:  make([]registration, len(requests)),
	}

	start := time.Now()
	result.Before = sample(*pid, start)
	stopSampling := make(chan struct{})
	sampled := make(chan []processSample)
	go func() {
		var samples []processSample
		ticker := time.NewTicker(250 * time.Millisecond)
		defer ticker.Stop()
		for {
			select {
			case <-ticker.C:
				samples = append(samples, sample(*pid, start))
			case <-stopSampling:
				sampled <- samples
				return
			}
		}
	}()

	var wg sync.WaitGroup
	for i, conn := range conns {
		if *rate > 0 {
			due := start.Add(time.Duration(float64(time.Second) * float64(i) / *rate))
			time.Sleep(time.Until(due))
		}
		wg.Add(1)
		go func(i int, conn net.Conn) {
			defer wg.Done()
			out := &result.Registrations[i]
			sent := time.Now()
			out.SentSeconds = sent.Sub(start).Seconds()
			_ = conn.SetDeadline(sent.Add(*timeout))
			if _, err := conn.Write(requests[i]); err != nil {
				out.Error = err.Error()
				return
			}
			answer, err := wire.Read(bufio.NewReader(conn))
			out.AnswerSeconds = time.Since(sent).Seconds()
			if err != nil {
				out.Error = err.Error()
				return
			}
			out.Status = answer.Status
			out.BodyBytes = len(answer.Body)
			out.BodyStart = string(answer.Body[:min(len(answer.Body), 120)])
		}(i, conn)
	}
	wg.Wait()
	close(stopSampling)
	result.Samples = <-sampled
	return result, nil
}

// sample reads the thread count and resident memory of a process from /proc.
func sample(pid int, start time.Time) processSample {
	s := processSample{Seconds: time.Since(start).Seconds()}
	if pid == 0 {
		return s
	}
	status, err := os.ReadFile("/proc/" + strconv.Itoa(pid) + "/status")
	if err != nil {
		return s
	}
	for _, line := range strings.Split(string(status), "\n") {
		fields := strings.Fields(line)
		if len(fields) < 2 {
			continue
		}
		switch fields[0] {
		case "Threads:":
			s.Threads, _ = strconv.Atoi(fields[1])
		case "VmRSS:":
			s.RSSKiB, _ = strconv.Atoi(fields[1])
		}
	}
	return s
}
