// Command http-baseline is the Go net/http server the benchmarks compare the service with: it
// answers a CORS preflight from an allowed origin and every other request with the same status
// lines, headers and bodies as the service's CORS layer and router.
package main

import (
	"flag"
	"log"
	"net"
	"net/http"
	"strings"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "loopback host:port to listen on")
	origins := flag.String("origins", "http://localhost:4200", "comma-separated allowed origins")
	flag.Parse()

	host, _, err := net.SplitHostPort(*listen)
	if err != nil {
		log.Fatalf("listen address %q: %v", *listen, err)
	}
	if ip := net.ParseIP(host); ip == nil || !ip.IsLoopback() {
		log.Fatalf("listen address %q is not a loopback address", *listen)
	}
	allowed := map[string]bool{}
	for _, origin := range strings.Split(*origins, ",") {
		allowed[origin] = true
	}

	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		origin := r.Header.Get("Origin")
		if r.Method == http.MethodOptions && allowed[origin] &&
			r.Header.Get("Access-Control-Request-Method") != "" {
			w.Header().Set("Access-Control-Allow-Headers", "Content-Type")
			if len(allowed) > 1 {
				w.Header().Set("Vary", "Origin")
			}
			w.Header().Set("Access-Control-Allow-Origin", origin)
			w.WriteHeader(http.StatusOK)
			return
		}
		http.NotFound(w, r)
	})
	log.Fatal(http.ListenAndServe(*listen, handler))
}
