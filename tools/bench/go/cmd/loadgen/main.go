// Command loadgen drives the service for the measurements that wrk cannot make: requests at a
// fixed rate (paced), and one registration per connection with every answer timed from its
// own request (registrations). Results are one JSON document on standard output.
package main

import (
	"encoding/json"
	"fmt"
	"os"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: loadgen paced|registrations [flags]")
		os.Exit(2)
	}
	var result any
	var err error
	switch os.Args[1] {
	case "paced":
		result, err = paced(os.Args[2:])
	case "registrations":
		result, err = registrations(os.Args[2:])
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
