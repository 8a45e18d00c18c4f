package dev.halvero.agent;

import android.content.Context;
import android.media.MediaCodec;
import android.media.MediaFormat;
import android.view.Surface;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.ByteBuffer;

/** Tries a five-second mirrored capture into the encoder and copies its raw output to stdout. */
public final class VideoProbeMain {
    static final int WIDTH = 1080;
    static final int HEIGHT = 2340;
    static final int BIT_RATE = 8000000;
    static final long DURATION_MS = 5000;

    private VideoProbeMain() {}

    public static void main(String[] args) {
        PrintStream out = System.out;
        MediaCodec encoder = null;
        Surface surface = null;
        Object display = null;
        int status = 0;
        try {
            AgentPlatform.prepareMainLooper();
            MediaFormat format = MediaFormat.createVideoFormat("video/avc", WIDTH, HEIGHT);
            format.setInteger("color-format", VideoStreamMain.COLOR_FORMAT_SURFACE);
            format.setInteger("bitrate", BIT_RATE);
            format.setInteger("frame-rate", 60);
            format.setInteger("i-frame-interval", 1);
            format.setInteger("priority", 0);
            format.setInteger("max-bframes", 0);
            format.setInteger("low-latency", 1);
            encoder = MediaCodec.createEncoderByType("video/avc");
            encoder.configure(format, null, null, MediaCodec.CONFIGURE_FLAG_ENCODE);
            surface = encoder.createInputSurface();
            encoder.start();
            VideoStreamMain.requestKeyFrame(encoder);
            Context context = AgentPlatform.shellContext();
            try {
                display = VideoStreamMain.openMirror("probe", context, surface, WIDTH, HEIGHT);
            } catch (IllegalStateException e) {
                throw new IllegalStateException("DisplayManager returned no virtual display", e);
            }
            out.println("Orvane video probe active " + WIDTH + "x" + HEIGHT + " display=" + display);
            out.flush();
            copyOutput(encoder, out);
        } catch (Throwable t) {
            t.printStackTrace();
            status = 1;
        } finally {
            if (display != null) {
                VideoStreamMain.releaseDisplay(display);
            }
            if (surface != null) {
                surface.release();
            }
            if (encoder != null) {
                try {
                    encoder.stop();
                } catch (Throwable ignored) {
                    // Released next.
                }
                encoder.release();
            }
        }
        System.exit(status);
    }

    private static void copyOutput(MediaCodec encoder, OutputStream out) throws Exception {
        MediaCodec.BufferInfo info = new MediaCodec.BufferInfo();
        byte[] copy = new byte[VideoStreamMain.COPY_BUFFER_SIZE];
        long end = System.currentTimeMillis() + DURATION_MS;
        while (System.currentTimeMillis() < end) {
            int index = encoder.dequeueOutputBuffer(info, VideoStreamMain.DEQUEUE_TIMEOUT_US);
            if (index < 0) {
                continue;
            }
            ByteBuffer data = encoder.getOutputBuffer(index);
            if (data != null && info.size > 0) {
                VideoStreamMain.writeRegion(out, data, info, copy);
                out.flush();
            }
            encoder.releaseOutputBuffer(index, false);
        }
    }
}
