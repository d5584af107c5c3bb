// Package loopback refuses every address outside the loopback range, so that no benchmark
// program can send traffic anywhere else.
package loopback

import (
	"fmt"
	"net"
)

// Check returns an error unless hostport names a literal loopback address.
func Check(hostport string) error {
	host, _, err := net.SplitHostPort(hostport)
	if err != nil {
		return fmt.Errorf("address %q: %v", hostport, err)
	}
	if ip := net.ParseIP(host); ip == nil || !ip.IsLoopback() {
		return fmt.Errorf("address %q is not a loopback address", hostport)
	}
	return nil
}
