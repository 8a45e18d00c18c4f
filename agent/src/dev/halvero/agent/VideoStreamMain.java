package dev.halvero.agent;

import android.content.Context;
import android.graphics.Rect;
import android.media.MediaCodec;
import android.media.MediaFormat;
import android.net.LocalSocket;
import android.os.Bundle;
import android.os.IBinder;
import android.util.Log;
import android.view.Surface;
import java.io.BufferedOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.reflect.Constructor;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicReference;

/** Mirrors the built-in display into the H.264 encoder and streams its output as packets. */
public final class VideoStreamMain {
    static final String TAG = "OrvaneVideo";
    static final String SOCKET_PREFIX = "orvane_video_";
    static final int DISPLAY_ID = 0;
    static final int VIDEO_MAGIC = 0x4F525631;
    static final int VIDEO_VERSION = 1;
    static final int VIDEO_HEADER_SIZE = 24;
    static final int FLAG_CONFIGURATION = 1;
    static final int FLAG_KEYFRAME = 2;
    static final int ROTATION_POLL_MS = 400;
    static final String KEY_MAX_FPS_TO_ENCODER = "max-fps-to-encoder";
    static final int MAX_SIDE = 4096;
    static final int MAX_BIT_RATE = 50000000;
    static final int COPY_BUFFER_SIZE = 65536;
    static final int DEQUEUE_TIMEOUT_US = 100000;
    static final int COLOR_FORMAT_SURFACE = 0x7F000789;
    static final int FRAME_RATE = 60;
    static final int I_FRAME_INTERVAL_S = 10;
    static final long REPEAT_FRAME_AFTER_US = 100000L;
    static final String DISPLAY_NAME = "Orvane Connect";
    static final int DISPLAY_DENSITY = 420;
    /** PUBLIC | AUTO_MIRROR | ROTATES_WITH_CONTENT. */
    static final int DISPLAY_FLAGS = 145;
    static final long MAX_ENCODE_AGE_US = 60000000L;

    static final AtomicReference<MediaCodec> ACTIVE_ENCODER = new AtomicReference<MediaCodec>();
    static volatile boolean restartRequested;
    static final String ROUTE_CONFIG = "VirtualDisplayConfig";
    /** The mirroring route this process settled on at its first display; null before. */
    static volatile String mirrorRoute;
    /** The same as logged: with the refusal that made the first choice fall back. */
    static volatile String mirrorRouteLogged;

    private VideoStreamMain() {}

    /** Encoder, its input surface and the display feeding it. */
    static final class Pipeline {
        final MediaCodec encoder;
        final Surface surface;
        Object display;

        Pipeline(MediaCodec encoder, Surface surface) {
            this.encoder = encoder;
            this.surface = surface;
        }

        void release() {
            if (display != null) {
                releaseDisplay(display);
                display = null;
            }
            surface.release();
            try {
                encoder.stop();
            } catch (Throwable ignored) {
                // Released below either way.
            }
            try {
                encoder.release();
            } catch (Throwable ignored) {
                // Nothing more to free.
            }
        }
    }

    public static void main(String[] args) {
        if (args.length != 4) {
            return;
        }
        String token = args[3];
        Pipeline pipeline = null;
        LocalSocket socket = null;
        try {
            int width = parseInRange(args[0], 1, MAX_SIDE);
            int height = parseInRange(args[1], 1, MAX_SIDE);
            int bitRate = parseInRange(args[2], 1, MAX_BIT_RATE);
            AgentPlatform.prepareMainLooper();
            int[] size = orientedSize(width, height, AgentPlatform.currentDisplaySize());
            pipeline = createPipeline(size[0], size[1], bitRate);
            socket = AgentPlatform.acceptOne(TAG, token, SOCKET_PREFIX + token);
            Context context = AgentPlatform.shellContext();
            ACTIVE_ENCODER.set(pipeline.encoder);
            startCommandReader(socket.getInputStream());
            startRotationWatcher(token, size);
            OutputStream out = socket.getOutputStream();
            while (true) {
                pipeline.display = openMirror(token, context, pipeline.surface, size[0], size[1]);
                Log.i(TAG, token + " start encoder=" + pipeline.encoder.getName() + " width=" + size[0] + " height="
                        + size[1] + " bitrate=" + bitRate);
                pump(token, pipeline.encoder, out);
                int[] next = orientedSize(size[0], size[1], AgentPlatform.currentDisplaySize());
                Log.i(TAG, token + " rotation rebuild " + size[0] + "x" + size[1] + " -> " + next[0] + "x" + next[1]);
                pipeline.release();
                pipeline = null;
                pipeline = createPipeline(next[0], next[1], bitRate);
                ACTIVE_ENCODER.set(pipeline.encoder);
                restartRequested = false;
                size = next;
            }
        } catch (Throwable t) {
            Log.e(TAG, token + " fatal " + t, t);
            t.printStackTrace();
        } finally {
            if (pipeline != null) {
                pipeline.release();
            }
            AgentPlatform.closeQuietly(socket);
        }
    }

    static int parseInRange(String text, int min, int max) {
        int value = Integer.parseInt(text);
        if (value < min || value > max) {
            throw new IllegalArgumentException("numeric argument out of range");
        }
        return value;
    }

    /** Swaps the requested size when its orientation differs from the display's. */
    static int[] orientedSize(int width, int height, int[] display) {
        if (display == null) {
            return new int[] {width, height};
        }
        boolean wantLandscape = width > height;
        boolean displayLandscape = display[0] > display[1];
        return wantLandscape == displayLandscape ? new int[] {width, height} : new int[] {height, width};
    }

    static MediaFormat encoderFormat(int width, int height, int bitRate) {
        MediaFormat format = MediaFormat.createVideoFormat("video/avc", width, height);
        format.setInteger("color-format", COLOR_FORMAT_SURFACE);
        format.setInteger("bitrate", bitRate);
        format.setInteger("frame-rate", FRAME_RATE);
        format.setFloat(KEY_MAX_FPS_TO_ENCODER, (float) FRAME_RATE);
        format.setInteger("i-frame-interval", I_FRAME_INTERVAL_S);
        format.setLong("repeat-previous-frame-after", REPEAT_FRAME_AFTER_US);
        format.setInteger("priority", 0);
        format.setInteger("max-bframes", 0);
        format.setInteger("latency", 1);
        return format;
    }

    static Pipeline createPipeline(int width, int height, int bitRate) throws IOException {
        MediaCodec encoder = MediaCodec.createEncoderByType("video/avc");
        encoder.configure(encoderFormat(width, height, bitRate), null, null, MediaCodec.CONFIGURE_FLAG_ENCODE);
        Surface surface = encoder.createInputSurface();
        encoder.start();
        requestKeyFrame(encoder);
        return new Pipeline(encoder, surface);
    }

    static void requestKeyFrame(MediaCodec encoder) {
        if (encoder == null) {
            return;
        }
        try {
            Bundle params = new Bundle();
            params.putInt(MediaCodec.PARAMETER_KEY_REQUEST_SYNC_FRAME, 0);
            encoder.setParameters(params);
        } catch (Throwable ignored) {
            // An encoder that refuses sends its next key frame on its own schedule.
        }
    }

    /** A virtual display mirroring display 0 onto the surface, through the hidden display manager. */
    static Object createMirror(Context context, Surface surface, int width, int height) throws Exception {
        Class<?> builderClass = Class.forName("android.hardware.display.VirtualDisplayConfig$Builder");
        Constructor<?> ctor = builderClass.getConstructor(String.class, int.class, int.class, int.class);
        Object builder = ctor.newInstance(DISPLAY_NAME, width, height, DISPLAY_DENSITY);
        builderClass.getMethod("setFlags", int.class).invoke(builder, DISPLAY_FLAGS);
        builderClass.getMethod("setSurface", Surface.class).invoke(builder, surface);
        builderClass.getMethod("setDisplayIdToMirror", int.class).invoke(builder, DISPLAY_ID);
        Object config = builderClass.getMethod("build").invoke(builder);
        Class<?> globalClass = Class.forName("android.hardware.display.DisplayManagerGlobal");
        Object global = globalClass.getMethod("getInstance").invoke(null);
        Method create = createVirtualDisplayMethod(globalClass);
        // Context, projection (none), configuration, callback (none), executor (none)
        // and, on Android 13, the window context (none).
        Object[] arguments = new Object[create.getParameterTypes().length];
        arguments[0] = context;
        arguments[2] = config;
        Object display = CompositorDisplays.call(create, global, arguments);
        if (display == null) {
            throw new IllegalStateException("virtual display creation failed");
        }
        return display;
    }

    /**
     * DisplayManagerGlobal.createVirtualDisplay by its parameter types: (Context,
     * MediaProjection, VirtualDisplayConfig, VirtualDisplay.Callback, Executor) from
     * Android 14 on; Android 13 adds a window Context at the end.
     */
    static Method createVirtualDisplayMethod(Class<?> globalClass) throws Exception {
        Class<?>[] common = {Context.class, Class.forName("android.media.projection.MediaProjection"),
            Class.forName("android.hardware.display.VirtualDisplayConfig"),
            Class.forName("android.hardware.display.VirtualDisplay$Callback"), Executor.class};
        try {
            return globalClass.getMethod("createVirtualDisplay", common);
        } catch (NoSuchMethodException e) {
            Class<?>[] withWindow = Arrays.copyOf(common, common.length + 1);
            withWindow[common.length] = Context.class;
            return globalClass.getMethod("createVirtualDisplay", withWindow);
        }
    }

    /**
     * The mirroring display by the route this process settled on. The first time, the
     * virtual-display builder is tried first; where the release lacks it or refuses the
     * shell, a display made in the compositor takes its place. The route is logged once.
     */
    static Object openMirror(String token, Context context, Surface surface, int width, int height) throws Exception {
        String route = mirrorRoute;
        if (ROUTE_CONFIG.equals(route)) {
            return createMirror(context, surface, width, height);
        }
        if (route != null) {
            return CompositorMirror.open(surface, width, height);
        }
        Exception refused;
        try {
            Object display = createMirror(context, surface, width, height);
            mirrorRoute = ROUTE_CONFIG;
            mirrorRouteLogged = ROUTE_CONFIG;
            Log.i(TAG, token + " route mirror=" + ROUTE_CONFIG);
            return display;
        } catch (Exception e) {
            refused = e;
        }
        try {
            CompositorMirror mirror = CompositorMirror.open(surface, width, height);
            mirrorRoute = mirror.displays.route;
            mirrorRouteLogged = mirrorRoute + " after " + refused;
            Log.i(TAG, token + " route mirror=" + mirrorRouteLogged);
            return mirror;
        } catch (Exception e) {
            e.addSuppressed(refused);
            throw e;
        }
    }

    /** A display made in the compositor that shows display 0 on the encoder's surface. */
    static final class CompositorMirror {
        final CompositorDisplays displays;
        final IBinder display;

        private CompositorMirror(CompositorDisplays displays, IBinder display) {
            this.displays = displays;
            this.display = display;
        }

        static CompositorMirror open(Surface surface, int width, int height) throws Exception {
            CompositorDisplays displays = CompositorDisplays.creation();
            int[] source = AgentPlatform.currentDisplaySize();
            if (source == null) {
                source = new int[] {width, height};
            }
            IBinder display = displays.create(DISPLAY_NAME);
            try {
                Class<?> type = Class.forName("android.view.SurfaceControl$Transaction");
                Object transaction = type.getConstructor().newInstance();
                CompositorDisplays.call(type.getMethod("setDisplaySurface", IBinder.class, Surface.class), transaction,
                        display, surface);
                CompositorDisplays.call(type.getMethod("setDisplayProjection", IBinder.class, int.class, Rect.class,
                        Rect.class), transaction, display, 0, new Rect(0, 0, source[0], source[1]),
                        new Rect(0, 0, width, height));
                CompositorDisplays.call(type.getMethod("setDisplayLayerStack", IBinder.class, int.class), transaction,
                        display, AgentPlatform.layerStack());
                CompositorDisplays.call(type.getMethod("apply"), transaction);
            } catch (Exception e) {
                try {
                    displays.destroy(display);
                } catch (Exception ignored) {
                    // The failure above is the one to report.
                }
                throw e;
            }
            return new CompositorMirror(displays, display);
        }

        void release() {
            try {
                displays.destroy(display);
            } catch (Throwable ignored) {
                // The display goes with the process.
            }
        }
    }

    static void releaseDisplay(Object display) {
        if (display instanceof CompositorMirror) {
            ((CompositorMirror) display).release();
            return;
        }
        try {
            display.getClass().getMethod("release").invoke(display);
        } catch (Throwable ignored) {
            // The display goes with the process.
        }
    }

    /** Sends every encoder output buffer as a packet until a rebuild is requested. */
    static void pump(String token, MediaCodec encoder, OutputStream socketOut) throws IOException {
        DataOutputStream out = new DataOutputStream(new BufferedOutputStream(socketOut, COPY_BUFFER_SIZE + VIDEO_HEADER_SIZE));
        byte[] copy = new byte[COPY_BUFFER_SIZE];
        MediaCodec.BufferInfo info = new MediaCodec.BufferInfo();
        int sequence = 0;
        long periodStart = System.nanoTime();
        long packets = 0;
        long bytes = 0;
        long keyFrames = 0;
        long maxAge = 0;
        long maxWrite = 0;
        while (!restartRequested) {
            int index = encoder.dequeueOutputBuffer(info, DEQUEUE_TIMEOUT_US);
            if (index == MediaCodec.INFO_OUTPUT_FORMAT_CHANGED) {
                Log.i(TAG, token + " format " + encoder.getOutputFormat());
                continue;
            }
            if (index < 0) {
                continue;
            }
            try {
                ByteBuffer data = encoder.getOutputBuffer(index);
                if (data != null && info.size > 0) {
                    int flags = 0;
                    if ((info.flags & MediaCodec.BUFFER_FLAG_CODEC_CONFIG) != 0) {
                        flags |= FLAG_CONFIGURATION;
                    }
                    if ((info.flags & MediaCodec.BUFFER_FLAG_KEY_FRAME) != 0) {
                        flags |= FLAG_KEYFRAME;
                    }
                    long start = System.nanoTime() / 1000L;
                    if (info.presentationTimeUs > 0) {
                        long age = start - info.presentationTimeUs;
                        if (age >= 0 && age < MAX_ENCODE_AGE_US && age > maxAge) {
                            maxAge = age;
                        }
                    }
                    writePacket(out, data, info, flags, sequence, copy);
                    sequence++;
                    long writeUs = System.nanoTime() / 1000L - start;
                    if (writeUs > maxWrite) {
                        maxWrite = writeUs;
                    }
                    packets++;
                    bytes += info.size;
                    if ((flags & FLAG_KEYFRAME) != 0) {
                        keyFrames++;
                    }
                }
                long elapsedMs = (System.nanoTime() - periodStart) / 1000000L;
                if (elapsedMs >= 1000) {
                    Log.i(TAG, token + " tick packets=" + packets + " bytes=" + bytes + " fps_x10="
                            + (packets * 10000L / Math.max(1L, elapsedMs)) + " keyframes=" + keyFrames
                            + " max_encode_age_us=" + maxAge + " max_write_us=" + maxWrite + " pts_us="
                            + info.presentationTimeUs);
                    periodStart = System.nanoTime();
                    packets = 0;
                    bytes = 0;
                    keyFrames = 0;
                    maxAge = 0;
                    maxWrite = 0;
                }
            } finally {
                encoder.releaseOutputBuffer(index, false);
            }
        }
    }

    static void writePacket(DataOutputStream out, ByteBuffer data, MediaCodec.BufferInfo info, int flags,
            int sequence, byte[] copy) throws IOException {
        out.writeInt(VIDEO_MAGIC);
        out.writeByte(VIDEO_VERSION);
        out.writeByte(flags);
        out.writeShort(VIDEO_HEADER_SIZE);
        out.writeInt(info.size);
        out.writeInt(sequence);
        out.writeLong(info.presentationTimeUs);
        writeRegion(out, data, info, copy);
        out.flush();
    }

    /** Writes the encoder output region that info names, through the copy buffer. */
    static void writeRegion(OutputStream out, ByteBuffer data, MediaCodec.BufferInfo info, byte[] copy)
            throws IOException {
        data.position(info.offset);
        data.limit(info.offset + info.size);
        while (data.hasRemaining()) {
            int chunk = Math.min(copy.length, data.remaining());
            data.get(copy, 0, chunk);
            out.write(copy, 0, chunk);
        }
    }

    /** Reads the engine's command bytes: "K" asks for a key frame, the rest is ignored. */
    static void startCommandReader(final InputStream in) {
        Thread reader = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    int b;
                    while ((b = in.read()) >= 0) {
                        if (b == 'K') {
                            requestKeyFrame(ACTIVE_ENCODER.get());
                        }
                    }
                } catch (Throwable ignored) {
                    // The video keeps flowing without commands.
                }
            }
        }, "orvane-video-control");
        reader.setDaemon(true);
        reader.start();
    }

    /** Polls the display's orientation and asks for a rebuild when it turns. */
    static void startRotationWatcher(final String token, int[] size) {
        final boolean[] landscape = {size[0] > size[1]};
        Thread watcher = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    while (true) {
                        Thread.sleep(ROTATION_POLL_MS);
                        if (restartRequested) {
                            continue;
                        }
                        int[] display = AgentPlatform.currentDisplaySize();
                        if (display == null) {
                            continue;
                        }
                        boolean now = display[0] > display[1];
                        if (now != landscape[0]) {
                            Log.i(TAG, token + " display turned to " + display[0] + "x" + display[1]);
                            restartRequested = true;
                            landscape[0] = now;
                        }
                    }
                } catch (InterruptedException e) {
                    // Ends with the process.
                }
            }
        }, "orvane-video-rotation");
        watcher.setDaemon(true);
        watcher.start();
    }
}
