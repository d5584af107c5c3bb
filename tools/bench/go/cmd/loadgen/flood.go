package main

import (
	"bufio"
	"flag"
	"net"
	"strconv"
	"strings"
	"sync"
	"time"

	"acct-bench/internal/wire"
)

type floodResult struct {
	Sent         int                    `json:"sent"`
	Seconds      float64                `json:"seconds"`
	Rate         float64                `json:"rate"`
	PerSecond    []int                  `json:"per_second"`
	Parked       int                    `json:"parked"`
	LastAnswerS  float64                `json:"last_answer_s"`
	Kinds        map[string]kindSummary `json:"kinds"`
	DialFailures map[string]int         `json:"dial_failures"`
}

type exchanged struct {
	answer wire.Answer
	step   string
	err    error
}

// flood sends registrations, each of a new address, from one client address on a number of
// senders. A sender keeps its connection while the service answers at once and keeps it open;
// a request that has no answer within the patience (an accepted registration waits 20 s) keeps
// its connection until its answer comes, and its sender goes on with a new connection. So the
// client never has more than one unanswered-for-long request per sender at a time and nothing
// it sent goes unread. Every answer is timed from its own request.
func flood(args []string) (any, error) {
	flags := flag.NewFlagSet("flood", flag.ContinueOnError)
	target := clientFlags(flags, 10*time.Second)
	template := flags.String("template", "",
		`JSON body in which every "{n}" becomes the request's number`)
	senders := flags.Int("connections", 64, "senders at once")
	patience := flags.Duration("patience", time.Second, "wait for an answer before going on")
	timeout := flags.Duration("timeout", 90*time.Second, "longest wait for one answer")
	dialer, err := target.parse(flags, args)
	if err != nil {
		return nil, err
	}

	start, end := target.begin(dialer)
	sent := &perSecond{start: start}
	kinds := newTally()
	dialFailures := newTally()
	var mu sync.Mutex
	var parked, number int
	var lastAnswer time.Time
	answered := func(sentAt time.Time, got exchanged) {
		now := time.Now()
		if got.err != nil {
			kinds.add(errorKind(got.step, got.err), now.Sub(sentAt), nil)
		} else {
			kinds.add(answerKind(got.answer), now.Sub(sentAt), got.answer.Body)
		}
		mu.Lock()
		if now.After(lastAnswer) {
			lastAnswer = now
		}
		mu.Unlock()
	}
	nextBody := func() []byte {
		mu.Lock()
		number++
		n := number
		mu.Unlock()
		return []byte(strings.ReplaceAll(*template, "{n}", strconv.Itoa(n)))
	}

	var senderGroup, parkedGroup sync.WaitGroup
	for range *senders {
		senderGroup.Add(1)
		go func() {
			defer senderGroup.Done()
			var conn net.Conn
			var reader *bufio.Reader
			for time.Now().Before(end) {
				if conn == nil {
					var err error
					if conn, err = dialer.Dial("tcp", *target.addr); err != nil {
						dialFailures.add(dialFailure(err, end), 0, nil)
						conn = nil
						continue
					}
					reader = bufio.NewReader(conn)
				}
				request := wire.Request("POST", *target.addr, "/account/register",
					[]string{"Content-Type: application/json"}, nextBody(), false)
				sentAt := time.Now()
				sent.add(sentAt)
				_ = conn.SetDeadline(sentAt.Add(*timeout))
				done := make(chan exchanged, 1)
				go func(conn net.Conn, reader *bufio.Reader) {
					if _, err := conn.Write(request); err != nil {
						done <- exchanged{step: "write", err: err}
						return
					}
					answer, err := wire.Read(reader)
					done <- exchanged{answer: answer, step: "read", err: err}
				}(conn, reader)
				waited := time.NewTimer(*patience)
				select {
				case got := <-done:
					waited.Stop()
					answered(sentAt, got)
					if got.err != nil || got.answer.Close {
						conn.Close()
						conn = nil
					}
				case <-waited.C:
					mu.Lock()
					parked++
					mu.Unlock()
					parkedGroup.Add(1)
					go func(conn net.Conn) {
						defer parkedGroup.Done()
						answered(sentAt, <-done)
						conn.Close()
					}(conn)
					conn = nil
				}
			}
			if conn != nil {
				conn.Close()
			}
		}()
	}
	senderGroup.Wait()
	seconds := time.Since(start).Seconds()
	parkedGroup.Wait()

	result := floodResult{Seconds: seconds, PerSecond: sent.values(), Parked: parked,
		Kinds: kinds.summary(), DialFailures: map[string]int{}}
	for _, count := range result.PerSecond {
		result.Sent += count
	}
	result.Rate = float64(result.Sent) / seconds
	if !lastAnswer.IsZero() {
		result.LastAnswerS = lastAnswer.Sub(start).Seconds()
	}
	for kind, summary := range dialFailures.summary() {
		result.DialFailures[kind] = summary.Count
	}
	return result, nil
}
