package dev.halvero.phonehost;

import java.io.EOFException;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/**
 * The virtual phone's own hardware encoder: the phone draws its screen and encodes it
 * with one long-lived H.264 encoder, reached through the socket file screen.sock in the
 * phone's folder. Each access unit arrives as soon as it is encoded; a key-frame request
 * is one byte and needs no restart. While nothing mirrors the display the phone pauses.
 */
final class PhoneScreenEncoder implements EncoderBackend {
    static final String SOCKET = "screen.sock";
    private static final int HEAD = 13;

    private final android.view.Surface surface;
    private final int width;
    private final int height;
    private final int bitRate;
    private final int fps;
    private final Sink sink;
    private volatile boolean running;
    private SocketChannel channel;
    private Thread reader;
    private Thread watcher;

    PhoneScreenEncoder(android.view.Surface surface, int width, int height, int bitRate, int fps, Sink sink) {
        this.surface = surface;
        this.width = (width + 1) & ~1;
        this.height = (height + 1) & ~1;
        this.bitRate = bitRate;
        this.fps = fps;
        this.sink = sink;
    }

    static boolean available() {
        return PhoneState.dir().resolve(SOCKET).toFile().exists();
    }

    @Override
    public void start() {
        running = true;
        reader = new Thread(this::run, "phone-screen-encoder");
        reader.setDaemon(true);
        reader.start();
    }

    @Override
    public void requestKeyFrame() { send('K'); }

    @Override
    public void stop() {
        running = false;
        SocketChannel c = channel;
        if (c != null) {
            try {
                c.close();
            } catch (IOException ignored) {
                // Closing only.
            }
        }
        if (reader != null) {
            reader.interrupt();
        }
    }

    private synchronized void send(char command) {
        SocketChannel c = channel;
        if (c == null) {
            return;
        }
        try {
            c.write(ByteBuffer.wrap(new byte[] {(byte) command}));
        } catch (IOException ignored) {
            // The reader sees the closed stream.
        }
    }

    private void run() {
        try {
            while (running && !Mirroring.isMirrored(surface)) {
                Thread.sleep(5);
            }
            if (!running) {
                return;
            }
            Path socket = PhoneState.dir().resolve(SOCKET);
            SocketChannel c = SocketChannel.open(StandardProtocolFamily.UNIX);
            c.connect(UnixDomainSocketAddress.of(socket));
            synchronized (this) {
                channel = c;
            }
            String request = width + " " + height + " " + fps + " " + bitRate + "\n";
            c.write(ByteBuffer.wrap(request.getBytes(StandardCharsets.US_ASCII)));
            watcher = new Thread(this::watchMirroring, "phone-screen-mirroring");
            watcher.setDaemon(true);
            watcher.start();
            ByteBuffer head = ByteBuffer.allocate(HEAD);
            while (running) {
                head.clear();
                readFully(c, head);
                head.flip();
                int length = head.getInt();
                head.get();
                long ptsUs = head.getLong();
                if (length < 0 || length > 16 * 1024 * 1024) {
                    throw new IOException("bad unit length " + length);
                }
                ByteBuffer unit = ByteBuffer.allocate(length);
                readFully(c, unit);
                if (running && Mirroring.isMirrored(surface)) {
                    sink.accessUnit(unit.array(), ptsUs);
                }
            }
        } catch (InterruptedException e) {
            // stop() ends the reader.
        } catch (IOException e) {
            if (running) {
                sink.failed("phone encoder failed: " + e.getMessage());
            }
        }
    }

    /** Pauses the phone's encoder while nothing mirrors the display; resuming brings a key frame. */
    private void watchMirroring() {
        boolean mirrored = true;
        try {
            while (running) {
                boolean now = Mirroring.isMirrored(surface);
                if (now != mirrored) {
                    mirrored = now;
                    send(now ? 'R' : 'P');
                }
                Thread.sleep(20);
            }
        } catch (InterruptedException e) {
            // Ends with the encoder.
        }
    }

    private static void readFully(SocketChannel c, ByteBuffer b) throws IOException {
        while (b.hasRemaining()) {
            if (c.read(b) < 0) {
                throw new EOFException("the phone's encoder closed");
            }
        }
    }
}
