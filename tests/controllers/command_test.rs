// Rust's std::process::Command drives tovlek: with a piped stdin, dropping
// it hangs the command up, and with it taken out of the Child and held,
// wait() gives the command's status; wait() closes a stdin left in the
// Child, and output() gives tovlek /dev/null, so either hangs the command
// up at once.
//
//   rustc --edition 2021 -o command_test command_test.rs
//   command_test TOVLEK PROBE STATUSES    (STATUSES: controllers/statuses)
use std::io::{BufRead, BufReader, Read};
use std::process::{Child, Command, Stdio};
use std::time::{Duration, Instant};

fn start(tovlek: &str, probe: &str, actions: &[&str]) -> Child {
    Command::new(tovlek)
        .arg(probe)
        .args(actions)
        .stdin(Stdio::piped())
        .stdout(Stdio::piped())
        .spawn()
        .expect("tovlek did not start")
}

// What is left to read, up to its end within 20 s, or None: a hang fails.
fn rest_of<R: Read + Send + 'static>(mut r: R) -> Option<String> {
    let (tx, rx) = std::sync::mpsc::channel();
    std::thread::spawn(move || {
        let mut rest = String::new();
        let _ = r.read_to_string(&mut rest);
        let _ = tx.send(rest);
    });
    rx.recv_timeout(Duration::from_secs(20)).ok()
}

// The exit code that wait() gives within 20 s, or None: a hang fails, and
// kills tovlek.
fn waited(mut child: Child) -> Option<i32> {
    let (tx, rx) = std::sync::mpsc::channel();
    let pid = child.id().to_string();
    std::thread::spawn(move || {
        let _ = tx.send(child.wait().ok().and_then(|s| s.code()));
    });
    rx.recv_timeout(Duration::from_secs(20)).unwrap_or_else(|_| {
        let _ = Command::new("kill").args(["-KILL", &pid]).status();
        None
    })
}

// The exit code within 20 s, or None: a hang fails.
fn exit_of(child: &mut Child) -> Option<i32> {
    let deadline = Instant::now() + Duration::from_secs(20);
    while Instant::now() < deadline {
        if let Some(status) = child.try_wait().expect("wait failed") {
            return status.code();
        }
        std::thread::sleep(Duration::from_millis(5));
    }
    let _ = child.kill();
    None
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let (tovlek, probe) = (args[1].as_str(), args[2].as_str());
    let mut failures: Vec<String> = Vec::new();
    let mut checked = 0;
    let mut check = |ok: bool, what: String| {
        checked += 1;
        if !ok {
            failures.push(what);
        }
    };

    // Hang-up: the command lives while stdin is open, and gets SIGHUP when it
    // is dropped.
    let mut child = start(tovlek, probe, &["catch", "ready", "wait"]);
    let mut out = BufReader::new(child.stdout.take().unwrap());
    let mut line = String::new();
    out.read_line(&mut line).unwrap();
    check(line == "ready\n", format!("hang-up: the command did not start: {:?}", line));
    drop(child.stdin.take());
    let code = exit_of(&mut child);
    check(code == Some(0), format!("hang-up: exit code {:?}, expected 0", code));
    let rest = rest_of(out);
    check(rest.as_deref() == Some("hup\n"), format!("hang-up: the command did not get SIGHUP: {:?}", rest));

    // Relay: stdin taken out of the Child and held through wait(), the
    // command ends by itself, after a moment that a hang-up would cut short.
    let table = std::fs::read_to_string(&args[3]).expect("no statuses table");
    for row in table.lines().filter(|l| !l.trim().is_empty() && !l.starts_with('#')) {
        let (actions, want) = row.split_once('\t').unwrap();
        let actions: Vec<&str> = ["sleep", "200"].into_iter().chain(actions.split(' ')).collect();
        let mut child = start(tovlek, probe, &actions);
        let stdin = child.stdin.take();
        let code = waited(child);
        drop(stdin);
        check(code == Some(want.parse().unwrap()), format!("{:?}: exit code {:?}, expected {}", actions, code, want));
    }
    // A stdin left in the Child is closed by wait() before it waits: the
    // command is hung up instead of running to its exit 3.
    let code = waited(start(tovlek, probe, &["sleep", "200", "exit", "3"]));
    check(code == Some(0), format!("wait() with stdin in the Child: exit code {:?}, expected 0", code));

    // output(): stdin is /dev/null, whose end tovlek sees at once: the
    // command is hung up (before or after it is ready) and tovlek exits 0.
    // Within 20 s: the command, not hung up, would run on for 60.
    let (tx, rx) = std::sync::mpsc::channel();
    let (t, p) = (tovlek.to_string(), probe.to_string());
    std::thread::spawn(move || {
        let _ = tx.send(Command::new(t).arg(p).args(["catch", "ready", "wait"]).output().unwrap());
    });
    match rx.recv_timeout(Duration::from_secs(20)) {
        Ok(r) => {
            let out = String::from_utf8_lossy(&r.stdout);
            check(
                r.status.code() == Some(0) && ["", "hup\n", "ready\nhup\n"].contains(&out.as_ref()),
                format!("output(): exit code {:?}, output {:?}", r.status.code(), out),
            );
        }
        Err(_) => check(false, "output(): not hung up within 20 s".to_string()),
    }

    for f in &failures {
        println!("FAIL: {}", f);
    }
    println!("Command: {} passed, {} failed", checked - failures.len(), failures.len());
    std::process::exit(if failures.is_empty() { 0 } else { 1 });
}
