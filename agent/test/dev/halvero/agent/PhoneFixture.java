package dev.halvero.agent;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import java.util.stream.Stream;

/**
 * A private simulated phone for one test: its folder, state file, log and events, and
 * agents started as their own JVM processes over the host layer, as app_process would.
 */
final class PhoneFixture implements AutoCloseable {
    static final String TOKEN = "0123456789abcdef0123456789abcdef01234567";

    /** The Android releases the host layer has a system image for. */
    static final int OLDEST_SDK = 33;
    static final int NEWEST_SDK = 36;
    static final int DEFAULT_SDK = 35;

    final Path dir;
    private final Map<String, String> state = new LinkedHashMap<>();
    private final List<Agent> agents = new ArrayList<>();

    PhoneFixture() throws IOException {
        this(DEFAULT_SDK);
    }

    /** A phone of the given Android release (SDK level). */
    PhoneFixture(int sdk) throws IOException {
        // Socket paths must fit in 108 bytes: keep the folder short.
        dir = Files.createTempDirectory(Paths.get("/tmp"), "orvph");
        state.put("sdk", Integer.toString(sdk));
        state.put("video.encoder", "synthetic");
        state.put("video.fps", "30");
        writeState();
    }

    static String hostJar() {
        String jar = System.getProperty("orvane.agent.host.jar", System.getenv("ORVANE_AGENT_HOST_JAR"));
        if (jar == null) {
            throw new IllegalStateException("set ORVANE_AGENT_HOST_JAR to the agent's host jar");
        }
        return jar;
    }

    PhoneFixture set(String key, String value) throws IOException {
        state.put(key, value);
        writeState();
        return this;
    }

    private void writeState() throws IOException {
        StringBuilder text = new StringBuilder();
        for (Map.Entry<String, String> e : state.entrySet()) {
            text.append(e.getKey()).append('=').append(e.getValue()).append('\n');
        }
        Path tmp = dir.resolve("phone.properties.tmp");
        Files.writeString(tmp, text);
        Files.move(tmp, dir.resolve("phone.properties"), StandardCopyOption.REPLACE_EXISTING,
                StandardCopyOption.ATOMIC_MOVE);
    }

    /**
     * The system image of the phone's release: levels/N/system next to the host jar, the
     * nearest release the host layer models for levels outside its range.
     */
    Path systemImage() {
        int sdk = Integer.parseInt(state.get("sdk"));
        int level = Math.max(OLDEST_SDK, Math.min(NEWEST_SDK, sdk));
        return Paths.get(hostJar()).toAbsolutePath().getParent().resolve("levels").resolve(Integer.toString(level))
                .resolve("system");
    }

    /** Starts an agent as app_process does: the framework of the phone's release on the class path. */
    Agent start(String entry, String... args) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xshare:auto");
        command.add("-XX:TieredStopAtLevel=1");
        // The phone's runtime lets the agent reach the runtime's own hidden calls.
        command.add("--add-opens");
        command.add("java.base/java.lang=ALL-UNNAMED");
        command.add("-cp");
        command.add(hostJar() + ":" + systemImage().resolve("framework").resolve("framework.jar"));
        command.add("dev.halvero.agent." + entry);
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().put("ORVANE_PHONE_DIR", dir.toString());
        builder.redirectError(dir.resolve(entry + "-" + agents.size() + ".stderr").toFile());
        builder.redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")));
        Agent agent = new Agent(builder.start(), dir.resolve(entry + "-" + (agents.size()) + ".stderr"));
        agents.add(agent);
        return agent;
    }

    /** Starts a stream agent and waits for its readiness byte. */
    Agent startReady(String entry, String... args) throws Exception {
        Agent agent = start(entry, args);
        int first = agent.readStdoutByte(10000);
        if (first != 0x7F) {
            throw new AssertionError("no readiness byte (got " + first + "); log:\n" + String.join("\n", log())
                    + "\nstderr:\n" + agent.stderr());
        }
        return agent;
    }

    Connection connect(String socketName) throws IOException {
        SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
        channel.connect(UnixDomainSocketAddress.of(dir.resolve("sockets").resolve(socketName)));
        return new Connection(channel);
    }

    /**
     * A further connection is refused, or (when it slipped into the backlog before the
     * listener closed) dropped without a byte.
     */
    void assertNeverServed(String socketName) throws IOException {
        Connection extra;
        try {
            extra = connect(socketName);
        } catch (IOException refused) {
            return;
        }
        try (Connection c = extra) {
            if (!c.closedWithin(3000)) {
                throw new AssertionError("a second connection to " + socketName + " was kept open");
            }
        }
    }

    List<String> log() throws IOException {
        return lines(dir.resolve("logcat.txt"));
    }

    List<String> events() throws IOException {
        return lines(dir.resolve("events.txt"));
    }

    /** Events without their leading time stamp. */
    List<String> eventBodies() throws IOException {
        List<String> out = new ArrayList<>();
        for (String line : events()) {
            out.add(line.substring(line.indexOf(' ') + 1));
        }
        return out;
    }

    private static List<String> lines(Path file) throws IOException {
        return Files.exists(file) ? Files.readAllLines(file, StandardCharsets.UTF_8) : new ArrayList<>();
    }

    String waitForLog(String fragment, long timeoutMs) throws Exception {
        return waitFor(this::log, line -> line.contains(fragment), timeoutMs, "log line with " + fragment);
    }

    String waitForEvent(Predicate<String> match, long timeoutMs, String what) throws Exception {
        return waitFor(this::eventBodies, match, timeoutMs, what);
    }

    interface Lines {
        List<String> get() throws IOException;
    }

    private String waitFor(Lines source, Predicate<String> match, long timeoutMs, String what) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
        while (true) {
            for (String line : source.get()) {
                if (match.test(line)) {
                    return line;
                }
            }
            if (System.nanoTime() > deadline) {
                throw new AssertionError("timed out waiting for " + what + "; log:\n" + String.join("\n", log())
                        + "\nevents:\n" + String.join("\n", events()));
            }
            Thread.sleep(20);
        }
    }

    @Override
    public void close() throws IOException {
        for (Agent agent : agents) {
            agent.process.destroyForcibly();
            try {
                agent.process.waitFor(5, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        try (Stream<Path> walk = Files.walk(dir)) {
            walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }

    /** One agent process. */
    static final class Agent {
        final Process process;
        private final Path stderrFile;

        Agent(Process process, Path stderrFile) {
            this.process = process;
            this.stderrFile = stderrFile;
        }

        /** The next byte of standard output, -1 at its end, -2 when nothing came in time. */
        int readStdoutByte(long timeoutMs) throws Exception {
            InputStream out = process.getInputStream();
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
            while (System.nanoTime() < deadline) {
                if (out.available() > 0) {
                    return out.read();
                }
                if (!process.isAlive()) {
                    return out.available() > 0 ? out.read() : -1;
                }
                Thread.sleep(10);
            }
            return -2;
        }

        byte[] readAllStdout() throws IOException {
            return process.getInputStream().readAllBytes();
        }

        /** The exit status, or throws when the process is still running after the wait. */
        int exitCode(long timeoutMs) throws InterruptedException {
            if (!process.waitFor(timeoutMs, TimeUnit.MILLISECONDS)) {
                throw new AssertionError("agent still running");
            }
            return process.exitValue();
        }

        String stderr() throws IOException {
            return Files.exists(stderrFile) ? Files.readString(stderrFile) : "";
        }
    }

    /** The engine's end of an agent socket. */
    static final class Connection implements AutoCloseable {
        private final SocketChannel channel;
        private final Selector selector;

        Connection(SocketChannel channel) throws IOException {
            this.channel = channel;
            channel.configureBlocking(false);
            selector = Selector.open();
            channel.register(selector, SelectionKey.OP_READ);
        }

        void write(byte[] data) throws IOException {
            ByteBuffer buffer = ByteBuffer.wrap(data);
            while (buffer.hasRemaining()) {
                if (channel.write(buffer) == 0) {
                    Thread.onSpinWait();
                }
            }
        }

        /** Exactly n bytes, or null when the stream ends or nothing arrives in time. */
        byte[] read(int n, long timeoutMs) throws IOException {
            ByteBuffer buffer = ByteBuffer.allocate(n);
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
            while (buffer.hasRemaining()) {
                int got = channel.read(buffer);
                if (got < 0) {
                    return null;
                }
                if (got == 0) {
                    long wait = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                    if (wait <= 0) {
                        return null;
                    }
                    selector.select(wait);
                    selector.selectedKeys().clear();
                }
            }
            return buffer.array();
        }

        /** True when the agent closed its end (end of stream) within the wait. */
        boolean closedWithin(long timeoutMs) throws IOException {
            ByteBuffer sink = ByteBuffer.allocate(65536);
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
            while (System.nanoTime() < deadline) {
                int got;
                try {
                    got = channel.read(sink);
                } catch (IOException e) {
                    return true;
                }
                if (got < 0) {
                    return true;
                }
                sink.clear();
                if (got == 0) {
                    selector.select(Math.max(1, TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime())));
                    selector.selectedKeys().clear();
                }
            }
            return false;
        }

        @Override
        public void close() throws IOException {
            channel.close();
            selector.close();
        }
    }

    /** Builds engine-side records in the wire layout. */
    static byte[] controlRecord(int kind, int action, int a1, int a2, int a3, int sequence, byte[] payload) {
        ByteBuffer b = ByteBuffer.allocate(24 + payload.length).order(ByteOrder.BIG_ENDIAN);
        b.put("ORC1".getBytes(StandardCharsets.US_ASCII));
        b.put((byte) 1).put((byte) kind).put((byte) action).put((byte) 0);
        b.putInt(a1).putInt(a2).putInt(a3).putInt(sequence);
        b.put(payload);
        return b.array();
    }

    static byte[] control(int kind, int action, int a1, int a2, int a3) {
        return controlRecord(kind, action, a1, a2, a3, 0, new byte[0]);
    }

    static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] p : parts) {
            out.writeBytes(p);
        }
        return out.toByteArray();
    }
}
