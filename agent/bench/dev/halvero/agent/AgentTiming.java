package dev.halvero.agent;

import android.content.Context;
import android.net.LocalServerSocket;
import android.net.LocalSocket;
import android.view.InputEvent;
import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.InputStream;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * Timing of the agent's two hot paths on the host layer (not a test):
 *   control: one record read from the stream, parsed, mapped and injected;
 *   video:   an encoder output buffer until its whole packet is read on the socket.
 * Run: java -cp orvane-agent-tests.jar:orvane-agent-host.jar dev.halvero.agent.AgentTiming
 */
public final class AgentTiming {
    private AgentTiming() {}

    public static void main(String[] args) throws Exception {
        Path dir = Files.createTempDirectory(Paths.get("/tmp"), "orvbench");
        System.setProperty("orvane.phone.dir", dir.toString());
        Files.writeString(dir.resolve("phone.properties"),
                "video.encoder=synthetic\nvideo.fps=60\nvideo.synthetic_bytes=30000\n");
        AgentPlatform.prepareMainLooper();
        control();
        video();
    }

    private static void control() throws Exception {
        Context context = AgentPlatform.shellContext();
        Object manager = context.getSystemService("input");
        Method inject = manager.getClass().getMethod("injectInputEvent", InputEvent.class, int.class);
        ControlStreamMain.Connection connection =
                new ControlStreamMain.Connection("bench", new ControlStreamMain.Injector(manager, inject, "InputManager"));
        byte[] down = Records.control(1, 0, 5000, 5000, 0);
        connection.handle(null, ByteBuffer.wrap(down));
        int rounds = 20000;
        long[] move = new long[rounds];
        long[] key = new long[rounds];
        byte[] moves = new byte[24 * rounds];
        byte[] keys = new byte[24 * rounds];
        for (int i = 0; i < rounds; i++) {
            System.arraycopy(Records.control(1, 2, i % 10001, 5000, 0), 0, moves, 24 * i, 24);
            System.arraycopy(Records.control(2, 0, 29, 0, 0), 0, keys, 24 * i, 24);
        }
        // The first pass warms the JIT up; the second is measured.
        time(connection, moves, move);
        time(connection, keys, key);
        time(connection, moves, move);
        time(connection, keys, key);
        report("control move record (parse + map + 1 injection)", move);
        report("control key record (parse + 2 injections)", key);
    }

    private static void time(ControlStreamMain.Connection connection, byte[] stream, long[] out) throws Exception {
        DataInputStream in = new DataInputStream(new ByteArrayInputStream(stream));
        byte[] header = new byte[24];
        for (int i = 0; i < out.length; i++) {
            long start = System.nanoTime();
            in.readFully(header);
            connection.handle(in, ByteBuffer.wrap(header));
            out[i] = System.nanoTime() - start;
        }
    }

    private static void video() throws Exception {
        VideoStreamMain.Pipeline pipeline = VideoStreamMain.createPipeline(1080, 2340, 8000000);
        pipeline.display = VideoStreamMain.createMirror(AgentPlatform.shellContext(), pipeline.surface, 1080, 2340);
        LocalServerSocket server = new LocalServerSocket("orvane_video_bench");
        LocalSocket engine = dev.halvero.phonehost.LocalSockets.connect("orvane_video_bench");
        final LocalSocket agent = server.accept();
        final MediaPump pump = new MediaPump(pipeline, agent);
        Thread thread = new Thread(pump, "bench-pump");
        thread.start();
        InputStream in = engine.getInputStream();
        DataInputStream data = new DataInputStream(in);
        int warmUp = 120;
        int samples = 600;
        long[] latency = new long[samples];
        int n = -warmUp;
        byte[] payload = new byte[1 << 20];
        while (n < samples) {
            data.readInt();
            data.readByte();
            int flags = data.readByte();
            data.readShort();
            int size = data.readInt();
            data.readInt();
            long pts = data.readLong();
            data.readFully(payload, 0, size);
            long now = System.nanoTime() / 1000L;
            if ((flags & 1) == 0 && pts > 0) {
                if (n >= 0) {
                    latency[n] = (now - pts) * 1000L;
                }
                n++;
            }
        }
        VideoStreamMain.restartRequested = true;
        thread.join(2000);
        pipeline.release();
        report("video buffer to packet received (" + 30000 + "-byte frames, 60 fps)", latency);
    }

    /** Runs the agent's output pump until told to rebuild. */
    private static final class MediaPump implements Runnable {
        private final VideoStreamMain.Pipeline pipeline;
        private final LocalSocket socket;

        MediaPump(VideoStreamMain.Pipeline pipeline, LocalSocket socket) {
            this.pipeline = pipeline;
            this.socket = socket;
        }

        @Override
        public void run() {
            try {
                VideoStreamMain.pump("bench", pipeline.encoder, socket.getOutputStream());
            } catch (Exception e) {
                e.printStackTrace();
            }
        }
    }

    private static void report(String what, long[] nanos) {
        long[] sorted = nanos.clone();
        Arrays.sort(sorted);
        System.out.printf("%-62s median %7.1f us   p90 %7.1f us   p99 %7.1f us   (n=%d)%n", what,
                sorted[sorted.length / 2] / 1000.0, sorted[sorted.length * 9 / 10] / 1000.0,
                sorted[sorted.length * 99 / 100] / 1000.0, sorted.length);
    }

    /** Control records in the wire layout. */
    static final class Records {
        static byte[] control(int kind, int action, int a1, int a2, int a3) {
            ByteBuffer b = ByteBuffer.allocate(24);
            b.putInt(ControlStreamMain.CONTROL_MAGIC).put((byte) 1).put((byte) kind).put((byte) action).put((byte) 0);
            b.putInt(a1).putInt(a2).putInt(a3).putInt(0);
            return b.array();
        }
    }
}
