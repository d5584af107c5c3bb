// Package wire reads HTTP/1.1 answers off a connection: the status and the body, delimited by
// Content-Length or chunked, which is all the load generators need of them.
package wire

import (
	"bufio"
	"fmt"
	"io"
	"strconv"
	"strings"
)

// Answer is one HTTP answer as the load generators see it.
type Answer struct {
	Status int
	Body   []byte
	// Close is set when the answer says that the server closes the connection after it.
	Close bool
}

// Read reads one answer from r.
func Read(r *bufio.Reader) (Answer, error) {
	line, err := r.ReadString('\n')
	if err != nil {
		return Answer{}, err
	}
	fields := strings.Fields(line)
	if len(fields) < 2 {
		return Answer{}, fmt.Errorf("bad status line %q", line)
	}
	status, err := strconv.Atoi(fields[1])
	if err != nil {
		return Answer{}, fmt.Errorf("bad status line %q", line)
	}
	length, chunked, closes := -1, false, false
	for {
		header, err := r.ReadString('\n')
		if err != nil {
			return Answer{}, err
		}
		header = strings.TrimRight(header, "\r\n")
		if header == "" {
			break
		}
		name, value, _ := strings.Cut(header, ":")
		value = strings.TrimSpace(value)
		switch strings.ToLower(name) {
		case "content-length":
			if length, err = strconv.Atoi(value); err != nil {
				return Answer{}, fmt.Errorf("bad Content-Length %q", value)
			}
		case "transfer-encoding":
			chunked = strings.EqualFold(value, "chunked")
		case "connection":
			closes = strings.EqualFold(value, "close")
		}
	}
	answer := Answer{Status: status, Close: closes}
	switch {
	case chunked:
		answer.Body, err = readChunked(r)
	case length >= 0:
		answer.Body = make([]byte, length)
		_, err = io.ReadFull(r, answer.Body)
	default:
		answer.Body, err = io.ReadAll(r)
	}
	return answer, err
}

func readChunked(r *bufio.Reader) ([]byte, error) {
	var body []byte
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			return nil, err
		}
		sizeText, _, _ := strings.Cut(strings.TrimSpace(line), ";")
		size, err := strconv.ParseInt(sizeText, 16, 64)
		if err != nil {
			return nil, fmt.Errorf("bad chunk size %q", line)
		}
		chunk := make([]byte, size+2)
		if _, err := io.ReadFull(r, chunk); err != nil {
			return nil, err
		}
		if size == 0 {
			return body, nil
		}
		body = append(body, chunk[:size]...)
	}
}

// Request builds the bytes of one HTTP/1.1 request.
func Request(method, host, path string, headers []string, body []byte, close bool) []byte {
	var b strings.Builder
	fmt.Fprintf(&b, "%s %s HTTP/1.1\r\nHost: %s\r\n", method, path, host)
	for _, header := range headers {
		b.WriteString(header)
		b.WriteString("\r\n")
	}
	if body != nil {
		fmt.Fprintf(&b, "Content-Length: %d\r\n", len(body))
	}
	if close {
		b.WriteString("Connection: close\r\n")
	}
	b.WriteString("\r\n")
	return append([]byte(b.String()), body...)
}
