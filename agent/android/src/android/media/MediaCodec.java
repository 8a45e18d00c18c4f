package android.media;

import android.os.Bundle;
import android.view.Surface;
import dev.halvero.phonehost.AnnexB;
import dev.halvero.phonehost.EncoderBackend;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The phone's H.264 encoder with surface input. Output follows the platform: the format
 * change first, then one codec-configuration buffer (SPS and PPS), then one buffer per
 * access unit, key frames flagged; "request-sync" makes a key frame soon.
 */
public final class MediaCodec {
    public static final int CONFIGURE_FLAG_ENCODE = 1;
    public static final int BUFFER_FLAG_KEY_FRAME = 1;
    public static final int BUFFER_FLAG_SYNC_FRAME = 1;
    public static final int BUFFER_FLAG_CODEC_CONFIG = 2;
    public static final int BUFFER_FLAG_END_OF_STREAM = 4;
    public static final int INFO_TRY_AGAIN_LATER = -1;
    public static final int INFO_OUTPUT_FORMAT_CHANGED = -2;
    public static final int INFO_OUTPUT_BUFFERS_CHANGED = -3;
    public static final String PARAMETER_KEY_REQUEST_SYNC_FRAME = "request-sync";

    private enum State { CREATED, CONFIGURED, STARTED, RELEASED }

    /** Output buffers, as few as a phone's encoder has. */
    private static final int MAX_QUEUED = 8;

    private final LinkedBlockingQueue<Output> ready = new LinkedBlockingQueue<>(MAX_QUEUED);
    private final Map<Integer, Output> dequeued = new ConcurrentHashMap<>();
    private final AtomicInteger nextIndex = new AtomicInteger();
    private volatile State state = State.CREATED;
    private volatile String failure;
    private MediaFormat inputFormat;
    private MediaFormat outputFormat;
    private Surface surface;
    private EncoderBackend backend;
    private boolean configSent;
    private boolean formatAnnounced;
    /** The first buffer, held back while the format change is reported. */
    private Output pending;

    private static final class Output {
        final byte[] data;
        final int flags;
        final long ptsUs;

        Output(byte[] data, int flags, long ptsUs) {
            this.data = data;
            this.flags = flags;
            this.ptsUs = ptsUs;
        }
    }

    private MediaCodec() {}

    public static MediaCodec createEncoderByType(String type) throws IOException {
        if (!MediaFormat.MIMETYPE_VIDEO_AVC.equalsIgnoreCase(type) || !dev.halvero.phonehost.Codecs.hasAvcEncoder()) {
            throw new IOException("No encoder for type " + type);
        }
        return new MediaCodec();
    }

    public String getName() { return dev.halvero.phonehost.Codecs.AVC_ENCODER; }

    public void configure(MediaFormat format, Surface outputSurface, MediaCrypto crypto, int flags) {
        if (state != State.CREATED) {
            throw new IllegalStateException("configure in state " + state);
        }
        if ((flags & CONFIGURE_FLAG_ENCODE) == 0 || outputSurface != null) {
            throw new IllegalArgumentException("only surface-input encoding is supported");
        }
        int width = format.getInteger(MediaFormat.KEY_WIDTH);
        int height = format.getInteger(MediaFormat.KEY_HEIGHT);
        if (width < 2 || height < 2 || width > 4096 || height > 4096 || format.getInteger(MediaFormat.KEY_BIT_RATE, 0) <= 0) {
            throw new IllegalArgumentException("unsupported video format " + format);
        }
        inputFormat = format;
        state = State.CONFIGURED;
    }

    public Surface createInputSurface() {
        if (state != State.CONFIGURED || surface != null) {
            throw new IllegalStateException("createInputSurface in state " + state);
        }
        surface = new Surface();
        return surface;
    }

    public void start() {
        if (state != State.CONFIGURED || surface == null) {
            throw new IllegalStateException("start in state " + state);
        }
        state = State.STARTED;
        backend = EncoderBackend.create(surface, inputFormat.getInteger(MediaFormat.KEY_WIDTH),
                inputFormat.getInteger(MediaFormat.KEY_HEIGHT), inputFormat.getInteger(MediaFormat.KEY_BIT_RATE),
                new EncoderBackend.Sink() {
                    @Override
                    public void accessUnit(byte[] au, long ptsUs) {
                        queue(au, ptsUs);
                    }

                    @Override
                    public void failed(String reason) {
                        failure = reason;
                    }
                });
        backend.start();
    }

    private void queue(byte[] au, long ptsUs) {
        if (state != State.STARTED) {
            return;
        }
        boolean key = AnnexB.containsType(au, AnnexB.NAL_IDR);
        byte[] frame = au;
        if (!configSent) {
            if (!key) {
                return;
            }
            byte[][] parts = AnnexB.splitParameterSets(au);
            configSent = true;
            put(new Output(parts[0], BUFFER_FLAG_CODEC_CONFIG, 0));
            frame = parts[1];
        }
        put(new Output(frame, key ? BUFFER_FLAG_KEY_FRAME : 0, ptsUs));
    }

    /**
     * A full output queue holds the encoder back, as on a phone (its input frames wait
     * or are skipped), instead of dropping an encoded unit: every later unit of the
     * stream refers back to it, and the decoder would have to start over.
     */
    private void put(Output out) {
        try {
            while (state == State.STARTED) {
                if (ready.offer(out, 50, TimeUnit.MILLISECONDS)) {
                    return;
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    public int dequeueOutputBuffer(BufferInfo info, long timeoutUs) {
        if (state != State.STARTED) {
            throw new IllegalStateException("dequeueOutputBuffer in state " + state);
        }
        if (failure != null) {
            throw new IllegalStateException(failure);
        }
        Output next = pending;
        pending = null;
        try {
            if (next == null) {
                next = timeoutUs < 0 ? ready.take() : ready.poll(timeoutUs, TimeUnit.MICROSECONDS);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return INFO_TRY_AGAIN_LATER;
        }
        if (next == null) {
            return INFO_TRY_AGAIN_LATER;
        }
        if (!formatAnnounced) {
            formatAnnounced = true;
            outputFormat = MediaFormat.createVideoFormat(MediaFormat.MIMETYPE_VIDEO_AVC,
                    inputFormat.getInteger(MediaFormat.KEY_WIDTH), inputFormat.getInteger(MediaFormat.KEY_HEIGHT));
            outputFormat.setInteger(MediaFormat.KEY_BIT_RATE, inputFormat.getInteger(MediaFormat.KEY_BIT_RATE));
            outputFormat.setInteger("csd-0-size", next.data.length);
            pending = next;
            return INFO_OUTPUT_FORMAT_CHANGED;
        }
        int index = nextIndex.getAndIncrement() & 0x7fffffff;
        dequeued.put(index, next);
        info.set(0, next.data.length, next.ptsUs, next.flags);
        return index;
    }

    public ByteBuffer getOutputBuffer(int index) {
        Output out = dequeued.get(index);
        if (out == null) {
            throw new IllegalStateException("no output buffer " + index);
        }
        return ByteBuffer.wrap(out.data).asReadOnlyBuffer();
    }

    public void releaseOutputBuffer(int index, boolean render) {
        if (dequeued.remove(index) == null) {
            throw new IllegalStateException("no output buffer " + index);
        }
    }

    public MediaFormat getOutputFormat() {
        return outputFormat != null ? outputFormat : inputFormat;
    }

    public void setParameters(Bundle params) {
        if (state != State.STARTED) {
            throw new IllegalStateException("setParameters in state " + state);
        }
        if (params != null && params.containsKey(PARAMETER_KEY_REQUEST_SYNC_FRAME)) {
            backend.requestKeyFrame();
        }
    }

    public void stop() {
        if (state == State.RELEASED) {
            throw new IllegalStateException("stop after release");
        }
        if (backend != null) {
            backend.stop();
            backend = null;
        }
        ready.clear();
        if (state == State.STARTED) {
            state = State.CONFIGURED;
        }
    }

    public void release() {
        if (backend != null) {
            backend.stop();
            backend = null;
        }
        ready.clear();
        state = State.RELEASED;
    }

    public static final class BufferInfo {
        public int offset;
        public int size;
        public long presentationTimeUs;
        public int flags;

        public void set(int newOffset, int newSize, long newTimeUs, int newFlags) {
            offset = newOffset;
            size = newSize;
            presentationTimeUs = newTimeUs;
            flags = newFlags;
        }
    }
}
