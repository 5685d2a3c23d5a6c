// Go's os/exec drives tovlek: with StdinPipe, closing the pipe hangs the
// command up and the command's status comes back as the exit code; a
// context's end sends SIGTERM, which tovlek relays (143); the default Stdin
// is /dev/null, so the command is hung up at once.
//
//   go run exec_controller.go TOVLEK PROBE STATUSES    (STATUSES: controllers/statuses)
package main

import (
	"bufio"
	"context"
	"fmt"
	"io"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"syscall"
	"time"
)

var checked int
var failures []string

func check(ok bool, what string) {
	checked++
	if !ok {
		failures = append(failures, what)
	}
}

// What is left to read, up to its end within 20 s ("(nothing within 20 s)"
// if it does not end): a hang fails.
func restOf(r io.Reader) string {
	got := make(chan string, 1)
	go func() { rest, _ := io.ReadAll(r); got <- string(rest) }()
	select {
	case rest := <-got:
		return rest
	case <-time.After(20 * time.Second):
		return "(nothing within 20 s)"
	}
}

// The exit code within 20 s, or -1: a hang fails.
func exitOf(cmd *exec.Cmd) int {
	done := make(chan struct{})
	go func() { cmd.Wait(); close(done) }()
	select {
	case <-done:
		return cmd.ProcessState.ExitCode()
	case <-time.After(20 * time.Second):
		cmd.Process.Kill()
		return -1
	}
}

func start(tovlek, probe string, actions ...string) (*exec.Cmd, io.WriteCloser, *bufio.Reader) {
	cmd := exec.Command(tovlek, append([]string{probe}, actions...)...)
	stdin, err := cmd.StdinPipe()
	if err != nil {
		panic(err)
	}
	stdout, err := cmd.StdoutPipe()
	if err != nil {
		panic(err)
	}
	if err := cmd.Start(); err != nil {
		panic(err)
	}
	return cmd, stdin, bufio.NewReader(stdout)
}

func main() {
	tovlek, probe := os.Args[1], os.Args[2]

	// Hang-up: the command lives while the pipe is open, and gets SIGHUP
	// when it closes. Its output is read to its end before Wait, which
	// closes the pipe.
	cmd, stdin, out := start(tovlek, probe, "catch", "ready", "wait")
	line, _ := out.ReadString('\n')
	check(line == "ready\n", "hang-up: the command did not start: "+line)
	stdin.Close()
	rest := restOf(out)
	check(rest == "hup\n", fmt.Sprintf("hang-up: the command did not get SIGHUP: %q", rest))
	code := exitOf(cmd)
	check(code == 0, fmt.Sprintf("hang-up: exit code %d, expected 0", code))

	// Relay: the pipe held, the command ends by itself.
	table, err := os.ReadFile(os.Args[3])
	if err != nil {
		panic(err)
	}
	for _, row := range strings.Split(string(table), "\n") {
		if strings.TrimSpace(row) == "" || strings.HasPrefix(row, "#") {
			continue
		}
		fields := strings.Split(row, "\t")
		want, _ := strconv.Atoi(fields[1])
		cmd, _, out := start(tovlek, probe, strings.Split(fields[0], " ")...)
		restOf(out)
		code := exitOf(cmd)
		check(code == want, fmt.Sprintf("%s: exit code %d, expected %d", fields[0], code, want))
	}

	// A context's end: SIGTERM to tovlek, never the SIGKILL that
	// CommandContext sends by default (Go 1.20's Cmd.Cancel replaces it with
	// the same SIGTERM).
	ctx, cancel := context.WithCancel(context.Background())
	cmd, _, out = start(tovlek, probe, "ready", "wait")
	go func() {
		<-ctx.Done()
		cmd.Process.Signal(syscall.SIGTERM)
	}()
	line, _ = out.ReadString('\n')
	check(line == "ready\n", "context: the command did not start: "+line)
	cancel()
	rest = restOf(out)
	code = exitOf(cmd)
	check(code == 143 && len(rest) == 0, fmt.Sprintf("context: exit code %d, expected 143, then %q", code, rest))

	// The default Stdin, /dev/null: hung up at once, before or after the
	// command is ready, and tovlek exits 0.
	// Within 20 s: the command, not hung up, would run on for 60.
	cmd = exec.Command(tovlek, probe, "catch", "ready", "wait")
	stdout, _ := cmd.StdoutPipe()
	cmd.Start()
	s := restOf(stdout)
	code = exitOf(cmd)
	check(code == 0 && (s == "" || s == "hup\n" || s == "ready\nhup\n"), fmt.Sprintf("default Stdin: %d, %q", code, s))

	for _, f := range failures {
		fmt.Println("FAIL: " + f)
	}
	fmt.Printf("exec.Command: %d passed, %d failed\n", checked-len(failures), len(failures))
	if len(failures) > 0 {
		os.Exit(1)
	}
}
