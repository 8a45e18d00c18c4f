package dev.halvero.phonehost;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;

/**
 * Real H.264 from ffmpeg's libx264: the simulated screen is drawn at the frame rate and
 * piped in as raw grey frames; Annex B comes out with access-unit delimiters, which cut it
 * into units. libx264 cannot be asked for a key frame through a pipe, so a key-frame
 * request starts a fresh ffmpeg (its first unit is parameter sets and an IDR picture)
 * once the old one has delivered its last units.
 */
final class FfmpegEncoder implements EncoderBackend {
    private final android.view.Surface surface;
    private final int width;
    private final int height;
    private final int bitRate;
    private final int fps;
    private final Sink sink;
    private final ScreenRenderer renderer = new ScreenRenderer();
    private volatile boolean running;
    private volatile boolean keyRequested;
    private Thread thread;

    FfmpegEncoder(android.view.Surface surface, int width, int height, int bitRate, int fps, Sink sink) {
        this.surface = surface;
        this.width = (width + 1) & ~1;
        this.height = (height + 1) & ~1;
        this.bitRate = bitRate;
        this.fps = fps;
        this.sink = sink;
    }

    @Override
    public void start() {
        running = true;
        thread = new Thread(this::run, "phone-ffmpeg-feeder");
        thread.setDaemon(true);
        thread.start();
    }

    @Override
    public void requestKeyFrame() { keyRequested = true; }

    @Override
    public void stop() {
        running = false;
        if (thread != null) {
            thread.interrupt();
        }
    }

    private void run() {
        FramePacer pacer = new FramePacer(fps);
        Instance current = null;
        try {
            while (running) {
                if (Mirroring.isMirrored(surface)) {
                    if (current == null || keyRequested) {
                        keyRequested = false;
                        Instance old = current;
                        current = new Instance(old);
                        if (old != null) {
                            old.finishInput();
                        }
                    }
                    byte[] frame = renderer.render(width, height);
                    current.write(frame, System.nanoTime() / 1000);
                }
                pacer.awaitNext();
            }
        } catch (InterruptedException e) {
            // stop() ends the feeder.
        } catch (IOException e) {
            if (running) {
                sink.failed("ffmpeg encoder failed: " + e.getMessage());
            }
        } finally {
            if (current != null) {
                current.finishInput();
                current.destroySoon();
            }
        }
    }

    private List<String> command() {
        List<String> c = new ArrayList<>();
        c.add(PhoneState.text("video.ffmpeg", "ffmpeg"));
        String[] fixed = {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                width + "x" + height, "-framerate", Integer.toString(fps), "-i", "pipe:0", "-an", "-c:v", "libx264",
                "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", Integer.toString(bitRate),
                "-maxrate", Integer.toString(bitRate), "-bufsize", Integer.toString(Math.max(bitRate / 2, 1000)),
                "-g", Integer.toString(fps * 10), "-bf", "0", "-bsf:v", "h264_metadata=aud=insert",
                "-flush_packets", "1", "-f", "h264", "pipe:1"};
        for (String s : fixed) {
            c.add(s);
        }
        return c;
    }

    /** One ffmpeg process with the presentation times of the frames it still owes. */
    private final class Instance {
        private final Process process;
        private final OutputStream input;
        private final ArrayDeque<Long> times = new ArrayDeque<>();
        private final Thread reader;

        Instance(Instance previous) throws IOException {
            ProcessBuilder builder = new ProcessBuilder(command());
            builder.redirectError(ProcessBuilder.Redirect.appendTo(PhoneState.dir().resolve("ffmpeg.log").toFile()));
            process = builder.start();
            input = process.getOutputStream();
            reader = new Thread(() -> read(previous), "phone-ffmpeg-reader");
            reader.setDaemon(true);
            reader.start();
        }

        void write(byte[] frame, long ptsUs) throws IOException {
            synchronized (times) {
                times.add(ptsUs);
            }
            input.write(frame);
            input.flush();
        }

        void finishInput() {
            try {
                input.close();
            } catch (IOException ignored) {
                // The process is gone already.
            }
        }

        void destroySoon() {
            try {
                reader.join(2000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            process.destroy();
        }

        private void read(Instance previous) {
            List<byte[]> held = new ArrayList<>();
            AnnexB.Splitter splitter = new AnnexB.Splitter(held::add);
            byte[] chunk = new byte[65536];
            try (InputStream out = process.getInputStream()) {
                int n;
                while ((n = out.read(chunk)) > 0) {
                    splitter.feed(chunk, 0, n);
                    if (previous != null && !held.isEmpty()) {
                        previous.reader.join();
                        previous = null;
                    }
                    deliver(held);
                }
                splitter.finish();
                if (previous != null) {
                    previous.reader.join();
                }
                deliver(held);
            } catch (IOException | InterruptedException e) {
                // The process ended; the feeder reports real failures.
            }
        }

        private void deliver(List<byte[]> units) {
            for (byte[] unit : units) {
                Long pts;
                synchronized (times) {
                    pts = times.poll();
                }
                if (running) {
                    sink.accessUnit(unit, pts == null ? System.nanoTime() / 1000 : pts);
                }
            }
            units.clear();
        }
    }
}
