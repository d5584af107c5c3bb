// Package loopback refuses every address outside the loopback range, so that no benchmark
// program can send traffic anywhere else.
package loopback

import (
	"fmt"
	"net"
	"strings"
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

// Dialer returns a dialer whose connections come from source, a literal loopback address such
// as 127.0.0.2, so that the server sees a client of that address.
func Dialer(source string) (*net.Dialer, error) {
	ip := net.ParseIP(source)
	if ip == nil || !ip.IsLoopback() {
		return nil, fmt.Errorf("source %q is not a loopback address", source)
	}
	return &net.Dialer{LocalAddr: &net.TCPAddr{IP: ip}}, nil
}

// Dialers returns one dialer for each of the comma-separated loopback addresses in sources.
func Dialers(sources string) ([]*net.Dialer, error) {
	var dialers []*net.Dialer
	for _, source := range strings.Split(sources, ",") {
		dialer, err := Dialer(strings.TrimSpace(source))
		if err != nil {
			return nil, err
		}
		dialers = append(dialers, dialer)
	}
	return dialers, nil
}

// Spread returns the dialer of connection number i when every perSource connections come from
// a loopback address of their own, counting up from 127.0.0.1 through 127.0.0.0/8, as that many
// clients of their own would; with perSource 0 every connection comes from the system's choice.
func Spread(i, perSource int) (*net.Dialer, error) {
	if perSource <= 0 {
		return &net.Dialer{}, nil
	}
	k := i/perSource + 1
	if k >= 1<<24 {
		return nil, fmt.Errorf("connection %d: 127.0.0.0/8 has no address left", i)
	}
	return Dialer(net.IPv4(127, byte(k>>16), byte(k>>8), byte(k)).String())
}
