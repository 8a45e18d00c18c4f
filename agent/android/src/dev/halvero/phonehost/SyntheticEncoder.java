package dev.halvero.phonehost;

import java.util.Arrays;

/**
 * A stand-in encoder for fast tests and timing: well-formed start-code delimited units
 * (parameter sets, IDR and non-IDR slices of filler bytes) at the frame rate, with a key
 * frame right after a request, and no real picture.
 */
final class SyntheticEncoder implements EncoderBackend {
    private static final byte[] SPS = {0, 0, 0, 1, 0x67, 0x42, (byte) 0xc0, 0x1f, (byte) 0xda, 0x01, 0x40, 0x16, (byte) 0xe8};
    private static final byte[] PPS = {0, 0, 0, 1, 0x68, (byte) 0xce, 0x3c, (byte) 0x80};

    private final android.view.Surface surface;
    private final int fps;
    private final int frameBytes;
    private final Sink sink;
    private volatile boolean running;
    private volatile boolean keyRequested = true;
    private Thread thread;

    SyntheticEncoder(android.view.Surface surface, int fps, Sink sink) {
        this.surface = surface;
        this.fps = fps;
        this.frameBytes = Math.max(16, PhoneState.integer("video.synthetic_bytes", 2000));
        this.sink = sink;
    }

    @Override
    public void start() {
        running = true;
        thread = new Thread(this::run, "phone-synthetic-encoder");
        thread.setDaemon(true);
        thread.start();
    }

    private void run() {
        FramePacer pacer = new FramePacer(fps);
        try {
            while (running) {
                if (Mirroring.isMirrored(surface)) {
                    boolean key = keyRequested;
                    keyRequested = false;
                    byte[] unit = unit(key);
                    sink.accessUnit(unit, System.nanoTime() / 1000);
                }
                pacer.awaitNext();
            }
        } catch (InterruptedException e) {
            // stop() ends the encoder.
        }
    }

    private byte[] unit(boolean key) {
        byte[] slice = new byte[frameBytes];
        Arrays.fill(slice, (byte) 0xAA);
        slice[0] = 0;
        slice[1] = 0;
        slice[2] = 0;
        slice[3] = 1;
        slice[4] = (byte) (key ? 0x65 : 0x41);
        if (!key) {
            return slice;
        }
        byte[] out = new byte[SPS.length + PPS.length + slice.length];
        System.arraycopy(SPS, 0, out, 0, SPS.length);
        System.arraycopy(PPS, 0, out, SPS.length, PPS.length);
        System.arraycopy(slice, 0, out, SPS.length + PPS.length, slice.length);
        return out;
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
}
