// Command loadgen drives the service for the measurements that wrk cannot make: requests at a
// fixed rate (paced), and one registration per connection with every answer timed from its
// own request (registrations); and the abusive clients and the customers beside them:
// registrations sent and dropped at once (dropped), registrations of new addresses from one
// client (flood), connections that never send a byte (idle), and one request at a time on a
// fresh connection from other client addresses (probe). Results are one JSON document on
// standard output.
package main

import (
	"encoding/json"
	"fmt"
	"os"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: loadgen paced|registrations|dropped|flood|idle|probe [flags]")
		os.Exit(2)
	}
	var result any
	var err error
	switch os.Args[1] {
	case "paced":
		result, err = paced(os.Args[2:])
	case "registrations":
		result, err = registrations(os.Args[2:])
	case "dropped":
		result, err = dropped(os.Args[2:])
	case "flood":
		result, err = flood(os.Args[2:])
	case "idle":
		result, err = idle(os.Args[2:])
	case "probe":
		result, err = probe(os.Args[2:])
	default:
		err = fmt.Errorf("unknown mode %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "loadgen:", err)
		os.Exit(1)
	}
	if err := json.NewEncoder(os.Stdout).Encode(result); err != nil {
		fmt.Fprintln(os.Stderr, "loadgen:", err)
		os.Exit(1)
	}
}
