// Command store-client makes, straight against the stores, the calls that the service makes
// for one passcode verification with a wrong passcode: GET of the passcode record in Redis, a
// lookup of the user by "email" in MongoDB, then the service's attempt-count script (EVAL, its
// text given by -attempt-script) over the address's attempt count and failure count in Redis (the
// record's counter is 7, the limits the service's defaults). It runs them in a loop on a number
// of concurrent workers and prints the rate reached, the ceiling the service is measured against.
package main

import (
	"bufio"
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"net/url"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"go.mongodb.org/mongo-driver/v2/bson"
	"go.mongodb.org/mongo-driver/v2/mongo"
	"go.mongodb.org/mongo-driver/v2/mongo/options"

	"acct-bench/internal/loopback"
)

type result struct {
	Verifications int     `json:"verifications"`
	Errors        int64   `json:"errors"`
	Seconds       float64 `json:"seconds"`
	Rate          float64 `json:"rate"`
}

func main() {
	redisAddr := flag.String("redis", "", "loopback host:port of Redis")
	mongoURI := flag.String("mongo", "", "mongodb:// URI of a loopback MongoDB-compatible server")
	addressFile := flag.String("addresses", "", "file with one e-mail address per line")
	workers := flag.Int("connections", 64, "concurrent workers")
	duration := flag.Duration("duration", 8*time.Second, "how long to run")
	script := flag.String("attempt-script", "", "the Lua text of the service's attempt count")
	flag.Parse()
	if *script == "" {
		fmt.Fprintln(os.Stderr, "store-client: -attempt-script is required")
		os.Exit(2)
	}
	if err := run(*redisAddr, *mongoURI, *addressFile, *script, *workers, *duration); err != nil {
		fmt.Fprintln(os.Stderr, "store-client:", err)
		os.Exit(1)
	}
}

func run(redisAddr, mongoURI, addressFile, script string, workers int,
	duration time.Duration) error {
	if err := loopback.Check(redisAddr); err != nil {
		return err
	}
	parsed, err := url.Parse(mongoURI)
	if err != nil {
		return err
	}
	if err := loopback.Check(parsed.Host); err != nil {
		return err
	}
	content, err := os.ReadFile(addressFile)
	if err != nil {
		return err
	}
	addresses := strings.Fields(string(content))

	ctx := context.Background()
	client, err := mongo.Connect(options.Client().ApplyURI(mongoURI).
		SetMaxPoolSize(uint64(workers)))
	if err != nil {
		return err
	}
	defer func() { _ = client.Disconnect(ctx) }()
	users := client.Database("Pelmora-shop").Collection("users")

	var done, failed atomic.Int64
	var wg sync.WaitGroup
	start := time.Now()
	end := start.Add(duration)
	for w := 0; w < workers; w++ {
		conn, err := net.Dial("tcp", redisAddr)
		if err != nil {
			return err
		}
		defer conn.Close()
		wg.Add(1)
		go func(w int, conn net.Conn) {
			defer wg.Done()
			reader := bufio.NewReader(conn)
			for i := w; time.Now().Before(end); i += workers {
				address := addresses[i%len(addresses)]
				if err := redisGet(conn, reader, "otp:"+address); err != nil {
					failed.Add(1)
					return
				}
				err := users.FindOne(ctx, bson.D{{Key: "email", Value: address}}).Err()
				if err != nil && err != mongo.ErrNoDocuments {
					failed.Add(1)
					continue
				}
				if err := redisCountAttempt(conn, reader, script, address); err != nil {
					failed.Add(1)
					return
				}
				done.Add(1)
			}
		}(w, conn)
	}
	wg.Wait()
	seconds := time.Since(start).Seconds()
	return json.NewEncoder(os.Stdout).Encode(result{
		Verifications: int(done.Load()),
		Errors:        failed.Load(),
		Seconds:       seconds,
		Rate:          float64(done.Load()) / seconds,
	})
}

// redisCountAttempt sends the service's attempt count for the address, as the service sends it
// with its defaults (a record of counter 7, five comparisons per record, a budget of 100 wrong
// passcodes in 24 h), and reads the integer reply.
func redisCountAttempt(conn net.Conn, reader *bufio.Reader, script, address string) error {
	args := []string{"EVAL", script, "2", "otp-attempts:" + address + ":7",
		"otp-failures:" + address, "86400", "5", "100", "86400000"}
	var command strings.Builder
	fmt.Fprintf(&command, "*%d\r\n", len(args))
	for _, arg := range args {
		fmt.Fprintf(&command, "$%d\r\n%s\r\n", len(arg), arg)
	}
	if _, err := conn.Write([]byte(command.String())); err != nil {
		return err
	}
	reply, err := reader.ReadString('\n')
	if err != nil {
		return err
	}
	if !strings.HasPrefix(reply, ":") {
		return fmt.Errorf("unexpected reply %q", reply)
	}
	return nil
}

// redisGet sends GET key in RESP and reads the bulk reply.
func redisGet(conn net.Conn, reader *bufio.Reader, key string) error {
	if _, err := fmt.Fprintf(conn, "*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n", len(key), key); err != nil {
		return err
	}
	header, err := reader.ReadString('\n')
	if err != nil {
		return err
	}
	if !strings.HasPrefix(header, "$") {
		return fmt.Errorf("unexpected reply %q", header)
	}
	var length int
	if _, err := fmt.Sscanf(header, "$%d", &length); err != nil {
		return err
	}
	if length < 0 {
		return nil
	}
	_, err = reader.Discard(length + 2)
	return err
}
