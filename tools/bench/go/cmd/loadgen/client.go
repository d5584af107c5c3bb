package main

import (
	"flag"
	"net"
	"time"

	"acct-bench/internal/loopback"
)

// client is what the modes that play one client of the service share: the service's address,
// the loopback address that the client's connections come from, and how long it goes on.
type client struct {
	addr, source *string
	duration     *time.Duration
}

func clientFlags(flags *flag.FlagSet, duration time.Duration) client {
	return client{
		addr:     flags.String("addr", "", "loopback host:port of the service"),
		source:   flags.String("source", "127.0.0.1", "loopback address the connections come from"),
		duration: flags.Duration("duration", duration, "how long to go on"),
	}
}

// begin returns the start and the end of the client's time, and makes the dialer give up at
// the end, so that a dial waiting in a full backlog does not outlast it.
func (c client) begin(dialer *net.Dialer) (time.Time, time.Time) {
	start := time.Now()
	dialer.Deadline = start.Add(*c.duration)
	return start, dialer.Deadline
}

// parse parses the arguments and returns the dialer of the client's connections.
func (c client) parse(flags *flag.FlagSet, args []string) (*net.Dialer, error) {
	if err := flags.Parse(args); err != nil {
		return nil, err
	}
	if err := loopback.Check(*c.addr); err != nil {
		return nil, err
	}
	return loopback.Dialer(*c.source)
}

// dialFailure names a failed dial; one still under way when the client's time ran out is cut
// off rather than timed out.
func dialFailure(err error, end time.Time) string {
	if !time.Now().Before(end) {
		return "dial: cut off at the end"
	}
	return errorKind("dial", err)
}
