package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.app.ActivityThread;
import android.content.Context;
import android.hardware.input.InputManager;
import android.media.AudioRecord;
import android.media.MediaCodec;
import android.media.MediaFormat;
import android.os.Bundle;
import android.os.Handler;
import android.os.Looper;
import android.view.KeyEvent;
import java.nio.file.Files;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The host layer refuses what the platform refuses, with the platform's exception and text. */
class StrictHostTest {
    interface Step {
        void run() throws Throwable;
    }

    @BeforeAll
    static void privatePhone() throws Exception {
        System.setProperty("orvane.phone.dir", Files.createTempDirectory("orvstrict").toString());
    }

    /** Runs the step on a fresh thread (no looper) and returns what it threw, or null. */
    static Throwable onFreshThread(Step step) throws InterruptedException {
        AtomicReference<Throwable> thrown = new AtomicReference<>();
        Thread thread = new Thread(() -> {
            try {
                step.run();
            } catch (Throwable t) {
                thrown.set(t);
            }
        }, "strict-test");
        thread.start();
        thread.join();
        return thrown.get();
    }

    static MediaCodec encoder() throws Exception {
        return MediaCodec.createEncoderByType("video/avc");
    }

    static MediaFormat format() {
        MediaFormat f = MediaFormat.createVideoFormat("video/avc", 320, 640);
        f.setInteger("bitrate", 1000000);
        return f;
    }

    /** A released recorder is uninitialized again. */
    static AudioRecord uninitialized() {
        AudioRecord r = new AudioRecord(8, 48000, 12, 2, 16384);
        r.release();
        return r;
    }

    static KeyEvent key() {
        return new KeyEvent(0, 0, KeyEvent.ACTION_DOWN, 4, 0, 0, -1, 0, 0, 0x101);
    }

    static Stream<Arguments> refusals() {
        return Stream.of(
                Arguments.of("a handler on a thread without a looper", (Step) () -> new Handler(),
                        RuntimeException.class, "Can't create handler inside thread Thread[strict-test,5,main] "
                                + "that has not called Looper.prepare()"),
                Arguments.of("the system activity thread without a looper", (Step) ActivityThread::systemMain,
                        RuntimeException.class, "Can't create handler inside thread Thread[strict-test,5,main] "
                                + "that has not called Looper.prepare()"),
                Arguments.of("a second looper on one thread", (Step) () -> {
                    Looper.prepare();
                    Looper.prepare();
                }, RuntimeException.class, "Only one Looper may be created per thread"),
                Arguments.of("configure twice", (Step) () -> {
                    MediaCodec c = encoder();
                    c.configure(format(), null, null, MediaCodec.CONFIGURE_FLAG_ENCODE);
                    c.configure(format(), null, null, MediaCodec.CONFIGURE_FLAG_ENCODE);
                }, IllegalStateException.class, null),
                Arguments.of("start before configure", (Step) () -> encoder().start(), IllegalStateException.class,
                        null),
                Arguments.of("input surface before configure", (Step) () -> encoder().createInputSurface(),
                        IllegalStateException.class, null),
                Arguments.of("parameters before start", (Step) () -> encoder().setParameters(new Bundle()),
                        IllegalStateException.class, null),
                Arguments.of("output before start", (Step) () -> encoder().dequeueOutputBuffer(
                        new MediaCodec.BufferInfo(), 0), IllegalStateException.class, null),
                Arguments.of("stop after release", (Step) () -> {
                    MediaCodec c = encoder();
                    c.release();
                    c.stop();
                }, IllegalStateException.class, null),
                Arguments.of("recording on an uninitialized recorder", (Step) () -> uninitialized().startRecording(),
                        IllegalStateException.class, "startRecording() called on an uninitialized AudioRecord."),
                Arguments.of("stopping an uninitialized recorder", (Step) () -> uninitialized().stop(),
                        IllegalStateException.class, "stop() called on an uninitialized AudioRecord."),
                Arguments.of("a recorder buffer of no frames", (Step) () -> new AudioRecord(8, 48000, 12, 2, 0),
                        IllegalArgumentException.class, "Invalid audio buffer size 0 (frame size 4)"),
                Arguments.of("a recorder buffer of a frame and a half", (Step) () -> new AudioRecord(8, 48000, 12, 2, 6),
                        IllegalArgumentException.class, "Invalid audio buffer size 6 (frame size 4)"),
                Arguments.of("injection with mode 3", (Step) () -> inputManager().injectInputEvent(key(), 3),
                        IllegalArgumentException.class, "mode is invalid"),
                Arguments.of("injection of no event", (Step) () -> inputManager().injectInputEvent(null, 0),
                        IllegalArgumentException.class, "event must not be null"));
    }

    /** The input service as the agent gets it: from a context (its constructor is the platform's own). */
    static InputManager inputManager() throws Exception {
        Looper.prepare();
        Context system = ActivityThread.systemMain().getSystemContext();
        return (InputManager) system.getSystemService("input");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusals")
    void refuses(String what, Step step, Class<? extends Throwable> type, String message) throws Exception {
        Throwable thrown = onFreshThread(step);
        assertTrue(thrown != null && thrown.getClass() == type, what + ": " + thrown);
        // The codec's refusals come from native code whose text varies by codec: the type is the rule.
        if (message != null) {
            assertEquals(message, thrown.getMessage(), what);
        }
    }

    @Test
    void secondMainLooperIsRefusedOnAnotherThread() throws Exception {
        onFreshThread(Looper::prepareMainLooper);
        Throwable thrown = onFreshThread(Looper::prepareMainLooper);
        assertTrue(thrown instanceof IllegalStateException, String.valueOf(thrown));
        assertEquals("The main Looper has already been prepared.", thrown.getMessage());
    }

    @Test
    void withALooperTheSystemContextAndItsServicesAreThere() throws Exception {
        AtomicReference<Context> context = new AtomicReference<>();
        assertNull(onFreshThread(() -> {
            Looper.prepare();
            Context system = ActivityThread.systemMain().getSystemContext();
            context.set(system.createPackageContext("com.android.shell", 2));
        }));
        assertTrue(context.get().getSystemService("input") instanceof InputManager);
        assertNull(context.get().getSystemService("no_such_service"), "an unknown service is null, not an error");
    }

    @Test
    void readingAnUninitializedRecorderAnswersInvalidOperation() {
        assertEquals(AudioRecord.ERROR_INVALID_OPERATION, uninitialized().read(new byte[16], 0, 16));
    }
}
