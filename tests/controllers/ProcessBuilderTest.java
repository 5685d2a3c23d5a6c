// Java's ProcessBuilder drives tovlek: closing the process's output stream
// hangs the command up, its status comes back as the exit value, and
// toHandle().destroy() (SIGTERM alone) ends the command through tovlek with
// 143; destroy() also closes the streams, so the command is ended either
// way, but its status may be lost to the hang-up. Java drains and closes the
// process's stdout once tovlek has exited, so what the command writes after
// the hang-up is read from a file.
//
//   java ProcessBuilderTest.java TOVLEK PROBE STATUSES    (STATUSES: controllers/statuses)
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

public class ProcessBuilderTest {
  static int passed = 0;
  static List<String> failures = new ArrayList<>();

  static void check(boolean ok, String what) {
    if (ok) passed++;
    else failures.add(what);
  }

  static Process start(String tovlek, String probe, String... actions) throws IOException {
    List<String> command = new ArrayList<>(List.of(tovlek, probe));
    command.addAll(List.of(actions));
    // stdin and stdout are pipes by default; the probe's errors go to ours.
    return new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
  }

  // The next line, within 20 s ("(nothing within 20 s)" if none comes): a
  // hang fails. null at the end of the stream.
  static String lineOf(BufferedReader r) throws InterruptedException, ExecutionException {
    try {
      return CompletableFuture.supplyAsync(() -> {
        try {
          return r.readLine();
        } catch (IOException e) {
          return "(" + e + ")";
        }
      }).get(20, TimeUnit.SECONDS);
    } catch (TimeoutException e) {
      return "(nothing within 20 s)";
    }
  }

  // Whether FILE comes to hold TEXT within 20 s.
  static boolean awaitIn(Path file, String text) throws IOException, InterruptedException {
    for (int i = 0; i < 2000; i++) {
      if (Files.readString(file).equals(text)) return true;
      Thread.sleep(10);
    }
    return false;
  }

  // Waits 20 s at most: a hang fails.
  static int exitOf(Process p) throws InterruptedException {
    if (!p.waitFor(20, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      return -1;
    }
    return p.exitValue();
  }

  public static void main(String[] args) throws Exception {
    String tovlek = args[0], probe = args[1];

    // Hang-up: the command lives while the stream is open, and gets SIGHUP
    // when it closes. Its output goes to a file: once tovlek has exited, Java
    // reads only what the pipe already held, and the command's "hup" may come
    // after.
    Path file = Files.createTempFile("controller-java", ".out");
    List<String> hangUp = new ArrayList<>(List.of(tovlek, probe, "catch", "ready", "wait"));
    Process p = new ProcessBuilder(hangUp).redirectOutput(file.toFile()).redirectError(ProcessBuilder.Redirect.INHERIT)
        .start();
    check(awaitIn(file, "ready\n"), "hang-up: the command did not start");
    p.getOutputStream().close();
    check(exitOf(p) == 0, "hang-up: exit value " + p.exitValue() + ", expected 0");
    check(awaitIn(file, "ready\nhup\n"), "hang-up: the command did not get SIGHUP: " + Files.readString(file));
    Files.delete(file);
    BufferedReader out;

    // Relay: the stream stays open, the command ends by itself.
    for (String line : Files.readAllLines(Path.of(args[2]))) {
      if (line.isBlank() || line.startsWith("#")) continue;
      String[] row = line.split("\t");
      p = start(tovlek, probe, row[0].split(" "));
      int code = exitOf(p);
      check(code == Integer.parseInt(row[1]), row[0] + ": exit value " + code + ", expected " + row[1]);
      p.getOutputStream().close();
    }

    // toHandle().destroy(): SIGTERM alone, relayed; the stream is left open,
    // so the command's 143 comes back, and its end of stdout closes.
    p = start(tovlek, probe, "ready", "wait");
    out = new BufferedReader(new InputStreamReader(p.getInputStream()));
    check("ready".equals(lineOf(out)), "toHandle().destroy(): the command did not start");
    p.toHandle().destroy();
    check(exitOf(p) == 143, "toHandle().destroy(): exit value " + p.exitValue() + ", expected 143");
    check(lineOf(out) == null, "toHandle().destroy(): the command is still running");
    p.getOutputStream().close();

    // destroy(): SIGTERM, then the streams closed. The command is ended, by
    // the relayed SIGTERM (143) or by the hang-up (0), whichever tovlek sees
    // first: its own status may be lost.
    p = start(tovlek, probe, "ready", "wait");
    out = new BufferedReader(new InputStreamReader(p.getInputStream()));
    check("ready".equals(lineOf(out)), "destroy(): the command did not start");
    long pid = p.toHandle().children().findFirst().map(ProcessHandle::pid).orElse(-1L);
    p.destroy();
    int code = exitOf(p);
    check(code == 0 || code == 143, "destroy(): exit value " + code + ", expected 0 or 143");
    ProcessHandle command = ProcessHandle.of(pid).orElse(null);
    boolean gone = command == null || command.onExit().get(20, TimeUnit.SECONDS) != null;
    check(pid > 0 && gone, "destroy(): the command is still running");

    for (String f : failures) System.out.println("FAIL: " + f);
    System.out.println("ProcessBuilder: " + passed + " passed, " + failures.size() + " failed");
    System.exit(failures.isEmpty() ? 0 : 1);
  }
}
